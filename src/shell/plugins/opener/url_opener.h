// The URL opener: hands an admitted URL to the desktop's default handler of
// its scheme (through GIO, which starts the handler without a shell).
#pragma once

#include "config/command_access.h"

#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct OpenUrlResult {
    bool ok = false;
    std::string error;
};

// Checks `url` against the opener's scopes ("Not allowed to open url <url>"
// when refused), then launches the default handler. Always answers; a
// handler that cannot be found or started is an error, never a hang.
// It starts a process, so call it off the GTK thread.
OpenUrlResult open_url(const std::vector<config::ScopeGrant>& scopes, std::string_view url);

// Launches the default handler of `url`'s scheme without any scope check (the
// caller has decided); off the GTK thread, like open_url.
OpenUrlResult launch_default_handler(std::string_view url);

}  // namespace shell
