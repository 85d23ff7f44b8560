// A shell host for tests: the real window records and policy, the four
// plug-ins, test pages, and a few commands through which the pages report
// what they saw. Its grants are the companion's, but the HTTP bridge's scope
// names the test's own loopback server, so that server may use any free port.
//
//   shell_host SCENARIO OUTSIDE_PORT API_PORT
//     SCENARIO      which probe the pages run (probe.js)
//     OUTSIDE_PORT  a local port the pages try to reach from outside their origin
//     API_PORT      the port of the loopback HTTP server inside the bridge's scope

#include <iostream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/user_dirs.h"
#include "shell/plugins/platform_plugins.h"
#include "shell/plugins/window_state.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
  const std::string scenario = argc > 1 ? argv[1] : "basics";
  const int outside_port = argc > 2 ? std::atoi(argv[2]) : 9;
  const int api_port = argc > 3 ? std::atoi(argv[3]) : 9;
  auto built = config::build_application_context(config::EmbeddedAssetTable::compiled_in());
  if (!built.context) return 3;
  const std::string api_origin = "http://127.0.0.1:" + std::to_string(api_port);
  built.context->command_authority =
      std::make_shared<const config::CommandAuthority>(config::build_command_access_data(api_origin),
                                                       config::build_permission_catalog());

  shell::Builder builder;
  builder.plugin(std::make_unique<shell::HttpPlugin>())
      .plugin(std::make_unique<shell::OpenerPlugin>())
      .plugin(std::make_unique<shell::WindowStatePlugin>(std::set<std::string>{"main"}))
      .plugin(std::make_unique<shell::GlobalShortcutPlugin>());
  builder.plugin_access(shell::authority_access_check(built.context->command_authority));
  builder.token_store(std::make_shared<platform::SerialSecretStore>(
      platform::SecretEntry{"com.tarnwick.companion.BearerToken", "tarnwick.companion.token.v1", "test token"},
      platform::app_data_dir(built.context->config.identifier)));
  builder.invoke_handler([=](const shell::AppHandle& app, shell::Invocation& call) {
    static std::mutex out;
    if (call.command == "probe_config") {
      call.responder.resolve({{"scenario", scenario}, {"port", outside_port}, {"api", api_origin}});
    } else if (call.command == "echo") {
      call.responder.resolve({{"label", call.window_label}, {"args", call.args}});
    } else if (call.command == "fail") {
      call.responder.reject("Error: it failed on purpose");
    } else if (call.command == "answer_later") {
      // Answered from another thread after a while, when the pages may have
      // been quiet long enough for WebKit to let go of its script context.
      auto responder = std::make_shared<shell::Responder>(std::move(call.responder));
      std::thread([responder, ms = call.args.value("ms", 0)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        responder->resolve({{"late", true}});
      }).detach();
    } else if (call.command == "throw") {
      // A handler that throws must still answer, and must not end the program.
      throw std::runtime_error("probe handler threw");
    } else if (call.command == "throw_anything") {
      throw 3;
    } else if (call.command == "report") {
      std::lock_guard lock(out);
      std::cout << "REPORT " << call.args.dump() << std::endl;
      call.responder.resolve(nullptr);
    } else if (call.command == "exit") {
      call.responder.resolve(nullptr);
      app.exit(call.args.value("code", 0));
    } else {
      return false;
    }
    return true;
  });
  builder.run(std::move(*built.context));
}
