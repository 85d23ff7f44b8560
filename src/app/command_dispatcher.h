#pragma once
// The eleven native commands the front end calls by name.

#include <asio/awaitable.hpp>

#include "app/async_runtime.h"
#include "shell/shell.h"

namespace app {

// Takes the call when its name is one of the eleven (exactly, letter case
// included) and answers it, at once or from a task on the run time; answers
// false otherwise, so the shell reports the command as not found.
bool app_invoke_handler(const shell::AppHandle& app, shell::Invocation& call, AsyncRuntime& runtime);

// A task command's end: awaits `body` and answers the call with its result.
// A body that throws is logged and the call answered with the exception's text.
asio::awaitable<void> answer_when_done(asio::awaitable<shell::Result<shell::Json>> body, shell::Responder responder);

// The bodies this subsystem carries out itself; each answers null or an error text.
shell::Result<shell::Json> raise_dashboard(const shell::AppHandle& app);
shell::Result<shell::Json> set_prime_overlay_enabled(const shell::AppHandle& app, bool enabled);
shell::Result<shell::Json> shutdown_companion(const shell::AppHandle& app);

}  // namespace app
