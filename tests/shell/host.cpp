// A shell host for tests: the real window records and policy, test pages, and
// a few commands through which the pages report what they saw.
//
//   shell_host PORT   PORT: a local port the pages try to reach from outside their origin

#include <iostream>
#include <mutex>

#include "shell/plugins/window_state.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 9;
  auto built = config::build_application_context(config::EmbeddedAssetTable::compiled_in());
  if (!built.context) return 3;

  shell::Builder builder;
  builder.plugin(std::make_unique<shell::WindowStatePlugin>());
  builder.invoke_handler([port](const shell::AppHandle& app, shell::Invocation& call) {
    static std::mutex out;
    if (call.command == "probe_config") {
      call.responder.resolve({{"port", port}});
    } else if (call.command == "echo") {
      call.responder.resolve({{"label", call.window_label}, {"args", call.args}});
    } else if (call.command == "fail") {
      call.responder.reject("Error: it failed on purpose");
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
