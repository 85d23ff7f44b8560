#pragma once

// Diagnostic events go to spdlog loggers named by target
// ("mumble_protocol::client", ...). The library installs no sink: a host or a
// test attaches its own to the logger of a target.

#include <spdlog/logger.h>

#include <memory>
#include <string>

namespace mumble_protocol {

// The logger of `target`, registered on first use at level trace; the same
// one for every caller and thread.
std::shared_ptr<spdlog::logger> named_logger(const std::string& target);

}  // namespace mumble_protocol
