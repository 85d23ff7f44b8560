// The URL opener with GIO pointed at a recording handler through a temporary
// XDG configuration, so no browser starts.
#include "shell/plugins/opener/url_opener.h"

#include "shell/engine_environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// GIO reads the XDG folders once, so they are set before any test runs.
// No handler is installed for "tel:".
class RecordingHandler : public ::testing::Environment {
public:
    // Static, so that tests and helpers can reach the paths without the environment object; it is
    // empty until SetUp() has run.
    static inline fs::path root;
    static fs::path record() { return root / "opened.txt"; }
    // What the handler of "x-env-probe:" found in its environment.
    static fs::path environment_record() { return root / "environment.txt"; }

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "url-opener-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        fs::create_directories(root / "data/applications");
        fs::create_directories(root / "config");
        // Takes the place of the system's data and configuration folders, so handlers installed on
        // the machine are not found there.
        fs::create_directories(root / "empty");

        const auto handler = root / "record-url";
        // Writes each argument on a line of its own; the quoted "$@" keeps a URL with spaces or
        // shell characters in one piece.
        std::ofstream(handler) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '"
                               << record().string() << "'; done\n";
        fs::permissions(handler, fs::perms::owner_all);

        // In a desktop entry, %u stands for the single URL to open, and MimeType lists the schemes
        // the program handles.
        std::ofstream(root / "data/applications/recorder.desktop")
            << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << handler.string()
            << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;"
               "x-scheme-handler/mailto;\n";
        std::ofstream(root / "config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/http=recorder.desktop\n"
               "x-scheme-handler/https=recorder.desktop\nx-scheme-handler/mailto=recorder.desktop\n";

        const auto probe = root / "record-environment";
        std::ofstream script(probe);
        script << "#!/bin/sh\n";
        for (const auto& setting : kEngineEnvironment) {
            // The shell's ${NAME-unset} gives "unset" just when the variable is absent; one that
            // is set but empty is written as "NAME=".
            script << "printf '%s=%s\\n' '" << setting.name << "' \"${" << setting.name << "-unset}\" >> '"
                   << environment_record().string() << "'\n";
        }
        // Closed by hand because this stream is a named variable: the script must be fully
        // written, and Linux refuses to execute a file that is still open for writing.
        script.close();
        fs::permissions(probe, fs::perms::owner_all);
        std::ofstream(root / "data/applications/probe.desktop")
            << "[Desktop Entry]\nType=Application\nName=Probe\nExec=" << probe.string()
            << " %u\nMimeType=x-scheme-handler/x-env-probe;\n";
        // Appended, so the line falls into the [Default Applications] group written above.
        std::ofstream(root / "config/mimeapps.list", std::ios::app)
            << "x-scheme-handler/x-env-probe=probe.desktop\n";

        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (root / "empty").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (root / "empty").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(root); }
};
// Registered during static initialisation, before main() runs the tests; GoogleTest owns the
// object.
const auto* const recording_handler = ::testing::AddGlobalTestEnvironment(new RecordingHandler);

// The handler is a separate process and may write after the opener has returned, so the file is
// polled 100 times at 50 ms, about 5 seconds. Counting line ends ignores a line still being
// written. A missing file reads as empty, and running out of time gives an empty text.
std::string wait_for_record(std::size_t lines, const fs::path& file = RecordingHandler::record()) {
    for (int i = 0; i < 100; ++i) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        const auto content = text.str();
        if (static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n')) >= lines) {
            return content;
        }
        std::this_thread::sleep_for(50ms);
    }
    return {};
}

// Takes the "opener" scope from the configuration's own access data and not from a list made up
// here, so the tests follow what is really granted.
std::vector<config::ScopeGrant> opener_scopes() {
    return {config::build_command_access_data("http://127.0.0.1:1").namespace_scopes.at("opener")};
}

// The first URL carries characters that a shell would act on: $( ), ; and &. Finding it unchanged
// in the record shows that it reached the handler as one plain argument.
TEST(UrlOpener, OpensAdmittedUrlsWithTheDefaultHandlerAndNoShell) {
    fs::remove(RecordingHandler::record());
    const std::vector<std::string> urls = {
        "https://tarnwick.test/pair?code=AB12&x=$(touch%20pwned);y",
        "http://example.org/",
        "mailto:someone@example.org",
    };
    for (const auto& url : urls) {
        const auto result = open_url(opener_scopes(), url);
        EXPECT_TRUE(result.ok) << url << ": " << result.error;
    }
    const auto record = wait_for_record(urls.size());
    for (const auto& url : urls) {
        // Looks for each URL anywhere in the record, since the handlers are separate processes and
        // may write in a different order.
        EXPECT_NE(record.find(url + "\n"), std::string::npos) << url << " not in:\n" << record;
    }
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST(UrlOpener, RefusesOtherSchemesWithoutStartingAnything) {
    fs::remove(RecordingHandler::record());
    for (const std::string url : {"file:///etc/passwd", "javascript:alert(1)", "data:text/html,x"}) {
        const auto result = open_url(opener_scopes(), url);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, "Not allowed to open url " + url);
    }
    // Gives a handler that was started after all time to write before its absence is checked.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(RecordingHandler::record()));
}

// "tel:" passes the scope but has no handler here, so the failure comes from the launch. The error
// must not repeat the number.
TEST(UrlOpener, AnAdmittedSchemeWithoutHandlerIsAnErrorNotAHang) {
    const auto result = open_url(opener_scopes(), "tel:+441234567");
    EXPECT_FALSE(result.ok);
    // rfind() with position 0 matches just at the start, so this tests for a prefix.
    EXPECT_EQ(result.error.rfind("Could not open the URL: ", 0), 0u) << result.error;
    EXPECT_EQ(result.error.find("441234567"), std::string::npos) << result.error;
}

TEST(UrlOpener, TheEnginesProcessSettingsDoNotReachTheOpenedProgram) {
    // As the program sets them at start for the web engine's processes.
    for (const auto& setting : kEngineEnvironment) {
        ::setenv(std::string(setting.name).c_str(), std::string(setting.value).c_str(), 1);
    }
    fs::remove(RecordingHandler::environment_record());
    // Calls the launch step directly, without a scope list, with the scheme whose handler records
    // its environment.
    const auto result = launch_default_handler("x-env-probe:now");
    ASSERT_TRUE(result.ok) << result.error;
    const auto record = wait_for_record(kEngineEnvironment.size(), RecordingHandler::environment_record());
    for (const auto& setting : kEngineEnvironment) {
        // The settings are present in this process, so "unset" in the record means they were taken
        // out for the started program.
        EXPECT_NE(record.find(std::string(setting.name) + "=unset\n"), std::string::npos) << record;
    }
    // Removes them again so that later tests in this process do not inherit them.
    for (const auto& setting : kEngineEnvironment) ::unsetenv(std::string(setting.name).c_str());
}

}  // namespace
}  // namespace shell
