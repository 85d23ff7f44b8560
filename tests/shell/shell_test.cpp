// The shell in real windows (run under tests/support/with-x11): each page sees
// its own label and bridge, the content-security policy holds, the windows
// share storage and channels, and the plug-ins work from the pages: the HTTP
// bridge within its scope, the URL opener, global shortcuts, the close
// request and the token store.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
// X headers after gtest: X.h defines None.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "loopback_http_server.h"
#include "test_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::ChildProcess;

// Tells whether something accepts connections on the loopback port. A successful call also counts
// as one connection at that server, which the policy test relies on.
bool connect_once(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// A private XDG world: the app data folder, and an http(s) handler that
// records the URLs it is given instead of starting a browser.
class PrivateHome {
 public:
  // Builds the folders, the recording script, its desktop entry and the default-handler list
  // before a host starts, since the host receives the paths through environment().
  PrivateHome() {
    fs::create_directories(data() / "applications");
    fs::create_directories(config());
    const auto handler = root() / "record-url";
    // The temporary stream is closed at the end of the statement, so the script is complete before
    // it can be executed.
    std::ofstream(handler) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record().string() << "'\n";
    fs::permissions(handler, fs::perms::owner_all);
    std::ofstream(data() / "applications" / "url-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=URL recorder\nExec=" << handler.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
    std::ofstream(config() / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/http=url-recorder.desktop\n"
                                                 "x-scheme-handler/https=url-recorder.desktop\n";
  }
  fs::path root() const { return dir_.path(); }
  fs::path data() const { return root() / "data"; }
  fs::path config() const { return root() / "config"; }
  fs::path record() const { return root() / "opened-urls"; }
  fs::path app_data() const { return data() / "com.tarnwick.companion"; }

  // No session bus answers, so the token store keeps the token in its file.
  std::map<std::string, std::string> environment() const {
    // Entries for the host process, passed to it by Host; the test's own environment is left as it
    // is.
    return {{"XDG_DATA_HOME", data().string()},
            {"XDG_CONFIG_HOME", config().string()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarnwick-shell-test-bus"}};
  }

  // The handler writes from its own process, so the file is read afresh up to 100 times, 50 ms
  // apart. When time runs out, the lines found so far are returned, and the caller's comparison
  // then shows what is missing.
  std::vector<std::string> opened(std::size_t at_least) const {
    std::vector<std::string> lines;
    for (int i = 0; i < 100; ++i) {
      lines.clear();
      std::ifstream in(record());
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= at_least) break;
      std::this_thread::sleep_for(50ms);
    }
    return lines;
  }

 private:
  // The root from which the other paths are derived.
  testing_support::TempDir dir_;
};

// The loopback back end inside the bridge's scope: it echoes what it got.
test::LoopbackHttpServer make_api() {
  // The server is constructed directly in the caller's object. It could not be moved there, as it
  // holds a mutex and its threads point to it.
  return test::LoopbackHttpServer([](const test::ReceivedRequest& request) {
    // Closed without an answer: a transport failure.
    if (request.target == "/garage-api/v1/no-answer") return test::unanswered_close;
    // The server stores header names in lower case, so this finds the header however the client
    // wrote it.
    const auto auth = request.headers.find("authorization");
    const json body = {{"method", request.method},
                       {"target", request.target},
                       {"authorization", auth == request.headers.end() ? "" : auth->second},
                       {"body", request.body}};
    // Status 201 and the X-Probe header are values that a default answer would not have, so a test
    // can tell that they came through the bridge.
    return test::http_response(201, "Created", body.dump(), {"Content-Type: application/json", "X-Probe: yes"});
  });
}

// One run of the shell host with its reports.
class Host {
 public:
  // The scenario and both ports become command-line arguments, so servers the scenario needs must
  // be listening already. Tests that use no server pass 9 for both.
  Host(const std::string& scenario, const PrivateHome& home, int outside_port, int api_port)
      : process_({SHELL_HOST, scenario, std::to_string(outside_port), std::to_string(api_port)},
                 home.environment()) {}

  // Reads reports until `done` says so or the time runs out; answers them all.
  std::vector<json> read_until(const std::function<bool(const std::vector<json>&)>& done,
                               std::chrono::milliseconds timeout = 40s) {
    // One deadline for the whole call: each read gets just the time left, so a steady flow of
    // other output cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Asked before reading, so a condition already met by earlier reports returns at once.
    while (!done(reports_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto line = process_.read_line(left);
      if (!line) break;
      // Lines without the prefix are other output and are skipped; 7 is the length of "REPORT ".
      if (line->rfind("REPORT ", 0) == 0) reports_.push_back(json::parse(line->substr(7)));
    }
    // Returns the reports collected since the host started, not just those of this call.
    return reports_;
  }

  // The first report of `label` at `step`, waiting for it.
  json step(const std::string& label, const std::string& step, std::chrono::milliseconds timeout = 40s) {
    // Gives null when nothing matches. The defaults in value() let reports without a label or step
    // pass through the search.
    auto find = [&](const std::vector<json>& reports) -> json {
      for (const auto& r : reports) {
        if (r.value("label", "") == label && r.value("step", "") == step) return r;
      }
      return nullptr;
    };
    read_until([&](const auto& reports) { return !find(reports).is_null(); }, timeout);
    // Searched again because the wait may have ended by time or end of output. A missing report
    // fails the test here and is returned as null, so a caller that depends on it has to check.
    const json found = find(reports_);
    EXPECT_FALSE(found.is_null()) << "no report " << step << " from " << label << "\n"
                                  << json(reports_).dump() << "\n"
                                  << process_.standard_error();
    return found;
  }

  // Every event report that arrives within `quiet` of the last one.
  std::vector<json> events_within(std::chrono::milliseconds quiet) {
    // Reports already read are left out: the result starts at this index.
    const std::size_t before = reports_.size();
    std::size_t seen = before;
    do {
      seen = reports_.size();
      // Waits for one more report for at most `quiet`, so each arrival starts a new wait. With
      // 1500 ms and reports after 100 and 1000 ms, the call returns at about 2500 ms.
      read_until([&](const auto& reports) { return reports.size() > seen; }, quiet);
    } while (reports_.size() > seen);
    std::vector<json> events;
    for (std::size_t i = before; i < reports_.size(); ++i) {
      // Other steps also prolong the wait, but are not returned.
      if (reports_[i].value("step", "") == "event") events.push_back(reports_[i]);
    }
    return events;
  }

  ChildProcess& process() { return process_; }

 private:
  ChildProcess process_;
  std::vector<json> reports_;
};

// ---- pages, policy and plug-in calls -----------------------------------------

class ShellPages : public ::testing::Test {
 protected:
  // One host serves the whole suite, because starting the windows is slow compared with reading
  // their reports. The servers come first, since their ports are arguments of the host.
  static void SetUpTestSuite() {
    home_ = new PrivateHome;
    outside_ = new testing_support::ConnectionCounter;
    api_ = new test::LoopbackHttpServer(make_api());
    // The host stays up until the suite ends: a link click is handed to the
    // opener after the page has reported.
    host_ = new Host("basics", *home_, outside_->port(), api_->port());
    // Waits for three reports, one for each label in kLabels. If fewer come in time, setup still
    // ends, and report() fails in the tests that need the missing one.
    for (const auto& r : host_->read_until([](const auto& reports) { return reports.size() >= 3; })) {
      reports_[r["label"].get<std::string>()] = r;
    }
    stderr_ = host_->process().standard_error();
  }
  // The host goes first, as its pages may still use the servers and the folders; the rest follows
  // in reverse order of creation.
  static void TearDownTestSuite() {
    delete host_;
    delete api_;
    delete outside_;
    delete home_;
  }

  static const json& report(const std::string& label) {
    // Static so that a reference to it can be returned. It is null, which the tests check before
    // they index a report.
    static const json missing;
    auto found = reports_.find(label);
    EXPECT_NE(found, reports_.end()) << "no report from " << label << "\n" << stderr_;
    return found == reports_.end() ? missing : found->second;
  }

  static inline PrivateHome* home_;
  static inline Host* host_;
  static inline testing_support::ConnectionCounter* outside_;
  static inline test::LoopbackHttpServer* api_;
  static inline std::map<std::string, json> reports_;
  static inline std::string stderr_;
};

const char* const kLabels[] = {"main", "minimap", "prime-overlay"};

// The echoed label comes from the native side, so comparing it with the page's own shows that both
// agree on the calling window.
TEST_F(ShellPages, EachWindowSeesItsOwnLabelAndAFrozenBridge) {
  for (const char* label : kLabels) {
    const json& r = report(label);
    if (r.is_null()) continue;
    EXPECT_EQ(r["label"], label);
    EXPECT_EQ(r["frozen"], true) << label;
    EXPECT_EQ(r["echo"]["label"], label) << "the command knows which window called";
    EXPECT_EQ(r["echo"]["args"], (json{{"text", "hi"}, {"n", 2}}));
  }
}

TEST_F(ShellPages, PolicyBlocksInlineScriptsAndOtherOriginsButNotOurOwn) {
  // Makes the one connection the server is expected to see. Without it, a server that was down
  // would look like a policy that blocks.
  ASSERT_TRUE(connect_once(outside_->port())) << "the outside server must be reachable for the check to mean anything";
  for (const char* label : kLabels) {
    const json& r = report(label);
    if (r.is_null()) continue;
    EXPECT_EQ(r["inlineRan"], false) << label;
    EXPECT_EQ(r["sameOrigin"], "same-origin") << label;
    EXPECT_EQ(r["otherOrigin"], "blocked") << label;
  }
  // The kernel completes a connection before the server accepts it, so the count may lag; this
  // waits up to 2 seconds for the test's own connection.
  for (int i = 0; i < 100 && outside_->accepted() == 0; ++i) std::this_thread::sleep_for(20ms);
  // Exactly 1 is the connection made above. A higher count means that something else got through,
  // be it a page's script or a bridge call to this port.
  EXPECT_EQ(outside_->accepted(), 1) << "neither a page nor the HTTP bridge may have reached the other origin";
}

TEST_F(ShellPages, CommandFailuresArePlainTexts) {
  // In every window alike: an ungranted plug-in command is refused, a granted
  // one this shell does not offer says so.
  for (const char* label : kLabels) {
    const json& r = report(label);
    if (r.is_null()) continue;
    // Pairs of the key in the page's report and the exact text its promise was rejected with.
    const std::pair<const char*, const char*> cases[] = {
        {"unknownCommand", "Command no_such_command not found"},
        {"failingCommand", "Error: it failed on purpose"},
        {"throwingCommand", "Command throw failed: probe handler threw"},
        {"throwingAnything", "Command throw_anything failed: an exception that is not a std::exception"},
        {"ungranted", "Command plugin:window|close not allowed by ACL"},
        {"unoffered", "Command plugin:window|inner_size is not supported on this platform"},
    };
    for (const auto& [key, text] : cases) {
      EXPECT_EQ(r[key]["ok"], false) << label << " " << key;
      EXPECT_EQ(r[key]["error"], text) << label << " " << key;
      EXPECT_EQ(r[key]["isString"], true) << key << ": rejected with the text itself, not an Error";
    }
  }
}

// Each probe has two layers: the outer "ok" says that the page got an answer, and "value" holds
// the native side's reply. The refusal of the deep message is therefore itself an answer that
// arrived.
TEST_F(ShellPages, DeeplyNestedMessagesAreRefusedAndTheShellGoesOn) {
  const json& r = report("main");
  if (r.is_null()) return;
  ASSERT_EQ(r["nestedAtLimit"]["ok"], true) << r["nestedAtLimit"].dump();
  EXPECT_EQ(r["nestedAtLimit"]["value"]["ok"], true) << "128 levels in all are still a message";
  ASSERT_EQ(r["nestedTooDeep"]["ok"], true) << r["nestedTooDeep"].dump();
  EXPECT_EQ(r["nestedTooDeep"]["value"],
            (json{{"ok", false}, {"error", "command message nested deeper than 128 levels"}}));
  EXPECT_EQ(r["nestedAtLimit"]["value"]["error"], nullptr);
  // A wait of 0 ms that gives -1 means that the process has not ended.
  EXPECT_EQ(host_->process().wait(0ms), -1) << "still running after the deep message";
}

TEST_F(ShellPages, WindowsShareLocalStorageAndBroadcastChannels) {
  // "main" is left out because it is the window that stores the value and sends the greeting.
  for (const char* label : {"minimap", "prime-overlay"}) {
    const json& r = report(label);
    if (r.is_null()) continue;
    EXPECT_EQ(r["storage"], "from-main") << label;
    EXPECT_EQ(r["broadcast"], "hello from main") << label;
  }
}

TEST_F(ShellPages, TheHttpBridgeFetchesWithinItsScopeFromEveryWindow) {
  for (const char* label : kLabels) {
    const json& r = report(label);
    if (r.is_null()) continue;
    const json& answer = r["inScope"];
    ASSERT_EQ(answer["ok"], true) << label << " " << answer.dump();
    const json& response = answer["value"];
    EXPECT_EQ(response["status"], 201) << label;
    EXPECT_EQ(response["statusText"], "Created") << label;
    // The escape %20 must come back as it was sent, here and in the target the server saw below,
    // so the URL is not decoded on the way.
    EXPECT_EQ(response["url"], api_->origin() + "/garage-api/v1/echo?code=a%20b&n=1") << label;
    const auto& headers = response["headers"];
    // Headers arrive as a list of [name, value] pairs, not as an object, so the pair is searched
    // for.
    EXPECT_NE(std::find(headers.begin(), headers.end(), json::array({"X-Probe", "yes"})), headers.end())
        << headers.dump();
    // The body is itself JSON text, written by make_api(), and needs a parse of its own.
    const json body = json::parse(response["body"].get<std::string>());
    EXPECT_EQ(body["method"], "POST");
    EXPECT_EQ(body["target"], "/garage-api/v1/echo?code=a%20b&n=1");
    EXPECT_EQ(body["authorization"], "Bearer probe");
    // Holds the window's own label, so an answer mixed up between windows would show.
    EXPECT_EQ(body["body"], "{\"from\":\"" + std::string(label) + "\"}");
  }
}

// Two requests are open together, and each body must match its own request. Dropping a body
// succeeds with null; reading a body again, or after the drop, fails because its id is no longer
// known.
TEST_F(ShellPages, EachBodyIsReadOnceAndOnlyByItsOwnRequest) {
  const json& r = report("main");
  if (r.is_null()) return;
  const json& bodies = r["bodies"];
  EXPECT_EQ(bodies["second"], (json{{"ok", true}, {"value", "request 2"}})) << bodies.dump();
  EXPECT_EQ(bodies["first"], (json{{"ok", true}, {"value", "request 1"}})) << bodies.dump();
  EXPECT_EQ(bodies["dropped"], (json{{"ok", true}, {"value", nullptr}})) << bodies.dump();
  for (const char* gone : {"firstAgain", "afterDrop"}) {
    EXPECT_EQ(bodies[gone]["ok"], false) << gone << " " << bodies.dump();
    EXPECT_TRUE(bodies[gone]["error"].get<std::string>().starts_with("fetch_read_body: unknown body id "))
        << gone << " " << bodies.dump();
  }
}

// The page's next two calls of a request (send, read the body) are answered
// along with the first, so the page waits on one round trip per request.
TEST_F(ShellPages, ARequestIsOneMessageToTheNativeSideWhetherAnsweredOrFailed) {
  const json& r = report("main");
  if (r.is_null()) return;
  const json& answered = r["messagesPerRequest"]["answered"];
  ASSERT_EQ(answered["ok"], true) << answered.dump();
  EXPECT_EQ(answered["value"]["status"], 201);
  EXPECT_EQ(json::parse(answered["value"]["body"].get<std::string>())["target"], "/garage-api/v1/echo?n=2");
  // "posted" is the number of messages the page sent to the native side for this request.
  EXPECT_EQ(answered["posted"], 1) << answered.dump();
  const json& failed = r["messagesPerRequest"]["failed"];
  EXPECT_EQ(failed["ok"], false) << failed.dump();
  EXPECT_EQ(failed["isString"], true);
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("HTTP request failed: ")) << failed.dump();
  EXPECT_EQ(failed["posted"], 1) << failed.dump();
}

TEST_F(ShellPages, TheHttpBridgeRefusesUrlsOutsideItsScopeBeforeConnecting) {
  const json& r = report("main");
  if (r.is_null()) return;
  const auto api = api_->origin();
  const auto api_port = std::to_string(api_->port());
  // Each URL differs from an admitted one in a single respect: a longer path segment that merely
  // begins with "v1", another port, an encoded ".." that would climb out of the folder, and a host
  // name in place of the address. The last shows that hosts are compared as written, not by where
  // they lead.
  const std::pair<const char*, std::string> cases[] = {
      {"outOfScope", api + "/garage-api/v1x/state"},
      {"otherPort", "http://127.0.0.1:" + std::to_string(outside_->port()) + "/garage-api/v1/state"},
      {"dotSegments", api + "/garage-api/v1/%2e%2e/admin"},
      {"otherHost", "http://localhost:" + api_port + "/garage-api/v1/state"},
  };
  for (const auto& [key, url] : cases) {
    EXPECT_EQ(r[key]["ok"], false) << key;
    EXPECT_EQ(r[key]["error"], "url not allowed on the configured scope: " + url) << key;
  }
  // The server's record covers the whole run, so this set has to name each target that the pages
  // request within the scope. A new call in the probe page needs an entry here.
  const std::set<std::string> admitted{"/garage-api/v1/echo?code=a%20b&n=1", "/garage-api/v1/echo?n=2",
                                       "/garage-api/v1/no-answer"};
  for (const auto& request : api_->requests()) {
    EXPECT_TRUE(admitted.contains(request.target)) << request.target << ": only admitted requests reach the server";
  }
}

TEST_F(ShellPages, TheOpenerOpensAdmittedUrlsAndLinksMeantForElsewhere) {
  const json& r = report("main");
  if (r.is_null()) return;
  EXPECT_EQ(r["refusedOpen"]["error"], "Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(r["directOpen"], (json{{"ok", true}, {"value", nullptr}}));
  // Waits for both URLs and sorts them, since each is written by a separate handler process and
  // the order is not fixed.
  auto opened = home_->opened(2);
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/clicked?from=link", "https://example.org/direct"}))
      << "the click script hands the link to the opener; the recording handler got both";
}

TEST_F(ShellPages, TheWindowStateCommandsNameAndWriteTheGeometryFile) {
  const json& r = report("main");
  if (r.is_null()) return;
  EXPECT_EQ(r["stateFile"], (json{{"ok", true}, {"value", ".window-state.json"}}));
  EXPECT_EQ(r["stateSaved"], (json{{"ok", true}, {"value", nullptr}}));
  std::ifstream in(home_->app_data() / ".window-state.json");
  ASSERT_TRUE(in) << "saved on request, before the program ends";
  // With exceptions off, broken JSON gives a discarded value that contains nothing, so the checks
  // below fail with a message and no exception is thrown.
  const auto file = json::parse(in, nullptr, false);
  for (const char* label : kLabels) EXPECT_TRUE(file.contains(label)) << file.dump();
}

// ---- window state ------------------------------------------------------------

// Closes the dashboard as the window manager would; with it the program ends.
int close_dashboard(Host& host) {
  // Waits for a visible window with exactly this title. xdotool prints one window id per line, and
  // the first is used.
  const std::string window = testing_support::wait_for_output(
      "xdotool search --onlyvisible --name '^Tarnwick Companion$'", "\n", 10s);
  // A value of its own for "no visible window", apart from the -1 that wait() gives for a program
  // still running.
  if (window.empty()) return -100;
  // wmctrl -c asks the window to close, as a title bar button does, so the program can save its
  // state first; -i says that the argument is a window id.
  testing_support::run_command("wmctrl -i -c " + window.substr(0, window.find('\n')));
  return host.process().wait(15s);
}

// A file that cannot be opened gives an empty text, which then fails the comparisons or the JSON
// parse that follow.
std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Starts and closes the program once for each kind of unreadable file. The old content must end up
// beside it under ".bad", and a new state file must take its place.
TEST(ShellWindowState, AnUnreadableFileNeitherStopsTheStartNorIsWrittenOver) {
  // make puts the unreadable thing at the path of the state file; kept gets the ".bad" path and
  // checks that the content is unchanged.
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::function<bool(const fs::path&)> kept;
  } cases[] = {
      {"a folder of that name",
       [](const fs::path& file) {
         fs::create_directories(file);
         std::ofstream(file / "keep-me") << "mine";
       },
       [](const fs::path& bad) { return file_text(bad / "keep-me") == "mine"; }},
      {"text that is not JSON", [](const fs::path& file) { std::ofstream(file) << "{\"main\": {\"width\": 11"; },
       [](const fs::path& bad) { return file_text(bad) == "{\"main\": {\"width\": 11"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateHome home;
    const auto file = home.app_data() / ".window-state.json";
    fs::create_directories(home.app_data());
    c.make(file);
    Host host("window-state", home, 9, 9);
    ASSERT_FALSE(host.step("main", "ready").is_null()) << "the program starts as if there were no file";
    // The state file is examined after the program has ended, so what it writes on closing is
    // included.
    ASSERT_EQ(close_dashboard(host), 0) << host.process().standard_error();
    EXPECT_TRUE(c.kept(fs::path(file.string() + ".bad"))) << "the unreadable one is kept aside";
    const auto written = json::parse(file_text(file), nullptr, false);
    EXPECT_TRUE(written.contains("main")) << "a new file is written: " << written.dump();
    EXPECT_NE(host.process().standard_error().find("window-state: "), std::string::npos)
        << "the unreadable file is logged";
  }
}

TEST(ShellWindowState, TheDashboardStartsShownWhateverTheFileSaysAndOtherEntriesSurvive) {
  PrivateHome home;
  const auto file = home.app_data() / ".window-state.json";
  fs::create_directories(home.app_data());
  // Belongs to no window the program opens and has a field of its own, so it can survive just by
  // being carried over unread.
  const json retired = {{"width", 10}, {"note", "a window of an older version"}};
  // Says that the dashboard was hidden when saved. Starting from that as it stands would leave no
  // visible window.
  std::ofstream(file) << json{{"main",
                               {{"width", 900}, {"height", 640}, {"x", 20}, {"y", 20}, {"prev_x", 20},
                                {"prev_y", 20}, {"maximized", false}, {"visible", false}, {"decorated", true},
                                {"fullscreen", false}}},
                              {"retired", retired}}
                              .dump();
  Host host("window-state", home, 9, 9);
  ASSERT_FALSE(host.step("main", "ready").is_null());
  // close_dashboard() searches visible windows only, so a hidden dashboard would give -100 here
  // and not 0.
  ASSERT_EQ(close_dashboard(host), 0) << "the dashboard was shown, so it could be closed\n"
                                      << host.process().standard_error();
  const auto written = json::parse(file_text(file), nullptr, false);
  EXPECT_EQ(written["retired"], retired) << written.dump();
  EXPECT_EQ(written["main"]["visible"], true) << written.dump();
  EXPECT_FALSE(fs::exists(file.string() + ".bad")) << "nothing was unreadable";
}

// ---- token store -----------------------------------------------------------

mode_t mode_of(const fs::path& path) {
  // Zeroed, so that a failed lstat() gives mode 0 and not a random value.
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The inner block ends the first host before the file is examined and the second host starts, so
// the second can have the token just from storage.
TEST(ShellTokenStore, ATokenSetInOneWindowIsReadInTheOthersAndSurvivesARestart) {
  PrivateHome home;
  {
    Host host("token", home, 9, 9);
    EXPECT_EQ(host.step("main", "set")["token"], "token-A");
    EXPECT_EQ(host.step("minimap", "seen")["seen"], true);
    // Reported by the third window after its conditional delete named a different token.
    EXPECT_EQ(host.step("prime-overlay", "kept")["token"], "token-A")
        << "deleting with another expected token leaves the stored one";
  }
  const auto file = home.app_data() / "secrets" / "tarnwick.companion.token.v1";
  EXPECT_EQ(mode_of(file), 0600u) << "no Secret Service answered, so the file holds the token";
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);

  Host again("token-again", home, 9, 9);
  const json restarted = again.step("main", "restarted");
  EXPECT_EQ(restarted["found"], "token-A");
  // Null means that the read after the delete found no token; the file itself must be gone too, as
  // checked below.
  EXPECT_EQ(restarted["afterDelete"], nullptr);
  EXPECT_EQ(restarted["wrongType"]["error"], "tokenStore.set needs the token as text");
  EXPECT_FALSE(fs::exists(file));
}

// Pages keep the token they read, so this also shows they never keep it past
// a change made in another window.
TEST(ShellTokenStore, AChangeInOneWindowIsSeenInAnotherOnceItsCallHasAnswered) {
  PrivateHome home;
  Host host("token-changes", home, 9, 9);
  const json reads = host.step("minimap", "read")["reads"];
  // Read in groups of three: an entry that marks the change, then two reads after it that must
  // agree. The second read would expose a page that still answers from the token it kept.
  EXPECT_EQ(reads, json::parse(R"([true, "token-A", "token-A", "deleted", null, null,
                                   "replaced", "token-B", "token-B", "deleted", null, null])"));
}

// ---- global shortcuts ------------------------------------------------------

// A keyboard made of XTest requests on a connection of its own.
class FakeKeyboard {
 public:
  // Connects to the display named in the environment and holds null if that fails, so ready() has
  // to be checked before a key is sent.
  FakeKeyboard() : display_(XOpenDisplay(nullptr)) {}
  ~FakeKeyboard() {
    if (display_) XCloseDisplay(display_);
  }
  bool ready() const { return display_ != nullptr; }
  // Alt goes down first and up last, so M is pressed and released while Alt is held. The repeats
  // are further presses with no release between them, and `hold` is waited out after them.
  void press_alt_m(std::chrono::milliseconds hold = 0ms, int repeats = 0) {
    send(XK_Alt_L, True);
    send(XK_m, True);
    for (int i = 0; i < repeats; ++i) send(XK_m, True);  // what a held key repeats
    std::this_thread::sleep_for(hold);
    send(XK_m, False);
    send(XK_Alt_L, False);
  }
  // Holds Ctrl+Shift+F5 as another program would.
  void grab_ctrl_shift_f5() {
    const unsigned mods = ControlMask | ShiftMask;
    // An X grab matches the exact modifier state, so Caps Lock and Mod2, usually Num Lock, each
    // change it. The four combinations cover both locks on and off.
    for (unsigned lock : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}) {
      XGrabKey(display_, XKeysymToKeycode(display_, XK_F5), mods | lock, DefaultRootWindow(display_), False,
               GrabModeAsync, GrabModeAsync);
    }
    // Waits until the server has handled the grabs, so they are in place before a host tries to
    // register the same keys.
    XSync(display_, False);
  }

 private:
  void send(KeySym key, Bool press) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, key), press, CurrentTime);
    // Sends the event and waits until the server has processed it, which keeps the key events in
    // order and on time.
    XSync(display_, False);
  }
  Display* display_;
};

// Keeps the payloads of one window in order of arrival, so a comparison also checks that "Pressed"
// comes before "Released".
std::vector<json> shortcut_events(const std::vector<json>& events, const std::string& label) {
  std::vector<json> out;
  for (const auto& e : events) {
    if (e["label"] == label) out.push_back(e["payload"]);
  }
  return out;
}

TEST(ShellShortcuts, AltMReachesThePageOncePerPressAndReleaseEvenWhenHeld) {
  FakeKeyboard keyboard;
  ASSERT_TRUE(keyboard.ready()) << "no X display";
  // Has to come before the host starts, because the page tries to register this shortcut while
  // loading and is expected to find it taken.
  keyboard.grab_ctrl_shift_f5();
  PrivateHome home;
  Host host("shortcut", home, 9, 9);
  const json ready = host.step("main", "ready");
  ASSERT_FALSE(ready.is_null());
  EXPECT_EQ(ready["registered"], (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(ready["isRegistered"], (json{{"ok", true}, {"value", true}}));
  EXPECT_EQ(ready["unlisten"], "function");
  EXPECT_EQ(ready["held"]["error"], "Failed to register shortcut Ctrl+Shift+F5: another application holds it");
  EXPECT_EQ(ready["registerAll"]["error"], "Command plugin:global-shortcut|register_all not allowed by ACL");

  const json pressed = {{"shortcut", "Alt+M"}, {"state", "Pressed"}};
  const json released = {{"shortcut", "Alt+M"}, {"state", "Released"}};
  // The second case sends 5 extra presses and holds the key for 1500 ms, yet must give the same
  // two events as the first.
  const struct {
    const char* name;
    std::chrono::milliseconds hold;
    int repeats;
  } presses[] = {{"a short press", 0ms, 0}, {"a press held until the key repeats", 1500ms, 5}};
  for (const auto& press : presses) {
    keyboard.press_alt_m(press.hold, press.repeats);
    // The quiet time runs on after the last event, so a surplus one would still be collected and
    // fail the comparison.
    const auto events = host.events_within(1500ms);
    EXPECT_EQ(shortcut_events(events, "main"), (std::vector<json>{pressed, released})) << press.name;
    EXPECT_TRUE(shortcut_events(events, "minimap").empty()) << "only the registering window hears its shortcut";
  }
}

// A page whose web process ends is loaded again; the shortcuts the old page
// registered went with it, so the new page registers them again and hears them.
TEST(ShellShortcuts, APageLoadedAgainAfterItsWebProcessEndedRegistersItsShortcutAgain) {
  FakeKeyboard keyboard;
  ASSERT_TRUE(keyboard.ready()) << "no X display";
  PrivateHome home;
  Host host("shortcut", home, 9, 9);
  ASSERT_FALSE(host.step("main", "ready").is_null());
  const std::string web_processes =
      testing_support::run_command("pgrep -g " + std::to_string(host.process().pid()) + " WebKitWebProc");
  ASSERT_FALSE(web_processes.empty()) << "no web process to end";
  // SIGKILL cannot be handled, so the process gets no chance to tidy up or release what its page
  // had registered.
  testing_support::run_command("kill -KILL " + web_processes.substr(0, web_processes.find('\n')));
  // step() would find the first "ready" again, which is still in the list, so the matching reports
  // are counted instead.
  const auto readies = [](const std::vector<json>& reports) {
    std::vector<json> found;
    for (const auto& r : reports) {
      if (r.value("label", "") == "main" && r.value("step", "") == "ready") found.push_back(r);
    }
    return found;
  };
  const auto reports = host.read_until([&](const auto& all) { return readies(all).size() >= 2; });
  // Has to stop on failure, since the next line reads the second entry.
  ASSERT_EQ(readies(reports).size(), 2u) << host.process().standard_error();
  // Success here shows that the old page's registration no longer stands in the way.
  EXPECT_EQ(readies(reports)[1]["registered"], (json{{"ok", true}, {"value", nullptr}}));
  keyboard.press_alt_m(0ms, 0);
  const json pressed = {{"shortcut", "Alt+M"}, {"state", "Pressed"}};
  const json released = {{"shortcut", "Alt+M"}, {"state", "Released"}};
  EXPECT_EQ(shortcut_events(host.events_within(1500ms), "main"), (std::vector<json>{pressed, released}));
}

// ---- close request ---------------------------------------------------------

// A reply held while every page is quiet for longer than WebKit keeps its
// idle script context is still delivered, and later calls work.
TEST(ShellReplies, AReplyHeldWhileThePagesAreQuietIsDeliveredAndLaterCallsWork) {
  PrivateHome home;
  Host host("quiet-reply", home, 9, 9);
  // Given 60 seconds in place of the usual 40, because the reply is deliberately held back.
  const json answered = host.step("main", "answered", 60s);
  ASSERT_FALSE(answered.is_null());
  // "late" is the reply that was held and "after" the outcome of the calls made once it had
  // arrived.
  EXPECT_EQ(answered["late"], (json{{"ok", true}, {"value", {{"late", true}}}}));
  EXPECT_EQ(answered["after"], 20);
}

// Development builds: the pages' console messages and uncaught errors reach
// standard error with their level, source and line.
TEST(ShellConsole, PageMessagesAndUncaughtErrorsReachStandardError) {
  PrivateHome home;
  Host host("console", home, 9, 9);
  host.step("main", "ready");
  std::string err;
  // Console text comes through standard error, apart from the reports, so it may follow "ready".
  // Polls for up to about 5 seconds until the uncaught error shows up.
  for (int i = 0; i < 100; ++i) {
    err = host.process().standard_error();
    if (err.find("probe uncaught failure") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  // Stops at the colon before the line number, so edits to the probe script do not break the test.
  EXPECT_NE(err.find("page console [main] warn tarnwick://localhost/assets/probe.js:"), std::string::npos) << err;
  EXPECT_NE(err.find(": probe console warning {\"n\":1}"), std::string::npos) << err;
  EXPECT_NE(err.find("page console [main] error tarnwick://localhost/assets/probe.js:"), std::string::npos) << err;
  EXPECT_NE(err.find("Uncaught Error: probe uncaught failure"), std::string::npos) << err;
}

// Sends the same close twice: while the page listens it becomes an event and the window stays, and
// once the page has stopped listening it ends the program.
TEST(ShellCloseRequest, TheMainWindowsCloseGoesToThePageWhileItListensThenEndsTheProgram) {
  PrivateHome home;
  Host host("close", home, 9, 9);
  ASSERT_FALSE(host.step("main", "ready").is_null());
  const std::string search = "xdotool search --name '^Tarnwick Companion$'";
  const std::string window = testing_support::run_command(search);
  ASSERT_FALSE(window.empty());
  const std::string close = "wmctrl -i -c " + window.substr(0, window.find('\n'));

  testing_support::run_command(close);
  EXPECT_EQ(host.step("main", "close-requested")["payload"], nullptr);
  // The second close must not be sent before this report, which says that the page has given up
  // listening; otherwise it would go to the page again.
  ASSERT_FALSE(host.step("main", "released").is_null());
  EXPECT_EQ(host.process().wait(300ms), -1) << "the page took the close over: the program goes on";
  // The same id means that it is the old window and not a new one opened in its place.
  EXPECT_EQ(testing_support::run_command(search), window) << "the window is still there";

  // Nobody listens any more: the window closes, and with "main" the program.
  testing_support::run_command(close);
  // Exit status 0 within 15 seconds: the program ended by itself and in the normal way.
  EXPECT_EQ(host.process().wait(15s), 0) << host.process().standard_error();
}

}  // namespace
