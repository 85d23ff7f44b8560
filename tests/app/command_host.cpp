// The companion's native side (plug-ins, managed state, command dispatcher,
// set-up hook) with probe pages that call the native commands. The test
// writes step names on standard input; the dashboard's page runs each step
// and its report comes out on standard output.

#include <iostream>
#include <mutex>
#include <thread>

#include "app/run.h"
#include "app/command_dispatcher.h"
#include "app/overlay_watcher.h"
#include "app/window_setup.h"
#include "platform/x11_desktop.h"
#include "shell/plugins/platform_plugins.h"

int main() {
  platform::init_xlib_threads();
  auto* runtime = new app::AsyncRuntime();
  shell::Builder builder = app::companion_builder(*runtime);
  builder.invoke_handler([runtime](const shell::AppHandle& app, shell::Invocation& call) {
    static std::once_flag reading;
    if (call.command == "watcher_round_trips") {
      // A watcher like the companion's own, on its own thread: how often its
      // rounds wait for the main thread and for the X server.
      auto responder = std::make_shared<shell::Responder>(std::move(call.responder));
      std::thread([app, responder] {
        auto windows = app::shell_overlay_windows(app, platform::X11Desktop::open());
        if (!windows) return responder->reject("overlay windows missing");
        app::OverlayVisibilityWatcher watcher(std::move(windows), std::make_shared<std::atomic<bool>>(false));
        constexpr int rounds = 8;
        const auto before = shell::main_thread_round_trips_of_this_thread();
        const auto x_before = platform::x11_round_trips_of_this_thread();
        for (int i = 0; i < rounds; ++i) watcher.tick();
        responder->resolve({{"rounds", rounds},
                            {"roundTrips", shell::main_thread_round_trips_of_this_thread() - before},
                            {"xRoundTrips", platform::x11_round_trips_of_this_thread() - x_before}});
      }).detach();
      return true;
    }
    if (call.command != "report") return app::app_invoke_handler(app, call, *runtime);
    std::cout << "REPORT " << call.args.dump() << std::endl;
    call.responder.resolve(nullptr);
    std::call_once(reading, [app] {
      std::thread([app] {
        std::string step;
        while (std::getline(std::cin, step)) app.emit_to("main", "probe-step", {{"step", step}});
      }).detach();
    });
    return true;
  });
  auto context = app::build_context_on_thread(config::build_application_context,
                                              config::EmbeddedAssetTable::compiled_in());
  builder.plugin_access(shell::authority_access_check(context.command_authority));
  builder.run(std::move(context));
}
