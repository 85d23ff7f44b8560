// The shell in real windows: each page sees its own label and bridge, the
// content-security policy holds, and the windows share storage and channels.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "test_process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::ChildProcess;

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

class ShellPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = new testing_support::TempDir;
    outside_ = new testing_support::ConnectionCounter;
    ChildProcess host({SHELL_HOST, std::to_string(outside_->port())}, {{"XDG_DATA_HOME", data_->path()}});
    while (reports_.size() < 3) {
      auto line = host.read_line(40s);
      if (!line) break;
      if (line->rfind("REPORT ", 0) == 0) {
        json report = json::parse(line->substr(7));
        reports_[report["label"].get<std::string>()] = report;
      }
    }
    stderr_ = host.standard_error();
  }
  static void TearDownTestSuite() {
    delete outside_;
    delete data_;
  }

  static const json& report(const std::string& label) {
    static const json missing;
    auto found = reports_.find(label);
    EXPECT_NE(found, reports_.end()) << "no report from " << label << "\n" << stderr_;
    return found == reports_.end() ? missing : found->second;
  }

  static inline testing_support::TempDir* data_;
  static inline testing_support::ConnectionCounter* outside_;
  static inline std::map<std::string, json> reports_;
  static inline std::string stderr_;
};

TEST_F(ShellPages, EachWindowSeesItsOwnLabelAndAFrozenBridge) {
  for (const char* label : {"main", "minimap", "prime-overlay"}) {
    const json& r = report(label);
    if (r.is_null()) continue;
    EXPECT_EQ(r["label"], label);
    EXPECT_EQ(r["frozen"], true) << label;
    EXPECT_EQ(r["echo"]["label"], label) << "the command knows which window called";
    EXPECT_EQ(r["echo"]["args"], (json{{"text", "hi"}, {"n", 2}}));
  }
}

TEST_F(ShellPages, PolicyBlocksInlineScriptsAndOtherOriginsButNotOurOwn) {
  ASSERT_TRUE(connect_once(outside_->port())) << "the outside server must be reachable for the check to mean anything";
  for (const char* label : {"main", "minimap", "prime-overlay"}) {
    const json& r = report(label);
    if (r.is_null()) continue;
    EXPECT_EQ(r["inlineRan"], false) << label;
    EXPECT_EQ(r["sameOrigin"], "same-origin") << label;
    EXPECT_EQ(r["otherOrigin"], "blocked") << label;
  }
  for (int i = 0; i < 100 && outside_->accepted() == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(outside_->accepted(), 1) << "no page request may have reached the other origin";
}

TEST_F(ShellPages, CommandFailuresArePlainTexts) {
  const json& r = report("main");
  if (r.is_null()) return;
  const std::pair<const char*, const char*> cases[] = {
      {"unknownCommand", "Command no_such_command not found"},
      {"failingCommand", "Error: it failed on purpose"},
      {"pluginCommand", "Command plugin:http|fetch not allowed by ACL"},
  };
  for (const auto& [key, text] : cases) {
    EXPECT_EQ(r[key]["ok"], false) << key;
    EXPECT_EQ(r[key]["error"], text) << key;
    EXPECT_EQ(r[key]["isString"], true) << key << ": rejected with the text itself, not an Error";
  }
}

TEST_F(ShellPages, WindowsShareLocalStorageAndBroadcastChannels) {
  for (const char* label : {"minimap", "prime-overlay"}) {
    const json& r = report(label);
    if (r.is_null()) continue;
    EXPECT_EQ(r["storage"], "from-main") << label;
    EXPECT_EQ(r["broadcast"], "hello from main") << label;
  }
}

}  // namespace
