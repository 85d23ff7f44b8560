#pragma once
#include <functional>

#include "app/async_runtime.h"
#include "config/app_config.h"
#include "shell/shell.h"

namespace app {

using ContextBuilder = std::function<config::ContextResult(config::EmbeddedAssetTable)>;

// Starts the companion: builds the shell with its plug-ins, managed state,
// command handler and set-up hook, and runs its event loop on this thread.
// Never returns: the process ends with the exit code the program asks for.
[[noreturn]] void run();

// The shell builder with the companion's plug-ins in order, its two managed
// values, the command dispatcher on `runtime` and the set-up hook.
shell::Builder companion_builder(AsyncRuntime& runtime);

// `run` with another way to build the application context, so start-up
// failures can be exercised.
[[noreturn]] void run_with(const ContextBuilder& build_context);

// Builds the context on a thread with an 8 MiB stack and joins it. A thread
// that cannot be started or a context that cannot be built ends the process
// with status 101 and a message on standard error.
config::ApplicationContext build_context_on_thread(const ContextBuilder& build_context,
                                                   config::EmbeddedAssetTable assets);

}  // namespace app
