#include "app/run.h"

#include <pthread.h>

#include <cstring>
#include <iostream>
#include <optional>
#include <set>

#include "app/async_runtime.h"
#include "app/command_dispatcher.h"
#include "app/overlay_preferences.h"
#include "app/secret_entries.h"
#include "app/window_setup.h"
#include "platform/user_dirs.h"
#include "platform/x11_desktop.h"
#include "voice/manager/trusted_ca.h"
#include "voice/manager/voice_manager.h"
#include "shell/bearer_token.h"
#include "shell/engine_environment.h"
#include "shell/plugins/platform_plugins.h"
#include "shell/plugins/window_state.h"
#include "shell/shell.h"

namespace app {

namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

struct ContextJob {
  const ContextBuilder* build;
  std::optional<config::EmbeddedAssetTable> assets;
  std::optional<config::ApplicationContext> context;
  std::string failure;
};

void* context_builder_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  pthread_setname_np(pthread_self(), "context-builder");
  try {
    config::ContextResult result = (*job->build)(std::move(*job->assets));
    if (result.context) {
      job->context = std::move(result.context);
    } else {
      job->failure = result.error;
    }
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

}  // namespace

config::ApplicationContext build_context_on_thread(const ContextBuilder& build_context,
                                                   config::EmbeddedAssetTable assets) {
  ContextJob job{&build_context, std::move(assets), std::nullopt, {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextThreadStack);
  pthread_t thread;
  const int error = pthread_create(&thread, &attributes, context_builder_thread, &job);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(error) << std::endl;
    shell::end_process(101);
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::cerr << "creating the generated context panicked during creation: " << job.failure << std::endl;
    shell::end_process(101);
  }
  return std::move(*job.context);
}

shell::Builder companion_builder(AsyncRuntime& runtime) {
  shell::Builder builder;
  builder.plugin(std::make_unique<shell::HttpPlugin>())
      .plugin(std::make_unique<shell::OpenerPlugin>())
      // Closing the dashboard ends the program: it never starts hidden.
      .plugin(std::make_unique<shell::WindowStatePlugin>(std::set<std::string>{"main"}))
      .plugin(std::make_unique<shell::GlobalShortcutPlugin>());
  const std::string data_dir = platform::app_data_dir(config::kApplicationIdentifier);
  // Each page reads the token at every request, several times a second: a
  // token the pages can use is held in memory once read, so those reads cost
  // no Secret Service round trip.
  builder.token_store(
      std::make_shared<platform::SerialSecretStore>(bearer_token_entry, data_dir, shell::is_usable_bearer_token));
  builder.manage(std::make_shared<voice::VoiceManager>(voice::VoiceManagerOptions{
      .identity_key_store = std::make_shared<platform::SystemSecretStore>(voice_identity_key_entry, data_dir),
      .extra_trusted_ca_pems = voice::compiled_in_trusted_ca_pems(),
      .blocking_executor = runtime.blocking_executor()}));
  builder.manage(std::make_shared<OverlayPreferences>());
  builder.invoke_handler([&runtime](const shell::AppHandle& app, shell::Invocation& call) {
    return app_invoke_handler(app, call, runtime);
  });
  builder.setup(setup_hook);
  return builder;
}

void run_with(const ContextBuilder& build_context) {
  // Already done by the settings' library as the program loaded; calling it
  // here keeps that library a dependency the linker cannot drop as unused.
  shell::set_engine_environment();
  // Xlib is used from the watcher and push-to-talk threads too.
  platform::init_xlib_threads();
  // Lives as long as the process: the program ends with _exit.
  auto* runtime = new AsyncRuntime();
  shell::Builder builder = companion_builder(*runtime);
  auto context = build_context_on_thread(build_context, config::EmbeddedAssetTable::compiled_in());
  builder.plugin_access(shell::authority_access_check(context.command_authority));
  builder.run(std::move(context));
}

void run() { run_with(config::build_application_context); }

}  // namespace app
