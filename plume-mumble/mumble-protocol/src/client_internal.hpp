#pragma once

#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>

namespace mumble_protocol::log {

// The library's loggers, one per target; no sink is installed here.
spdlog::logger& client();
spdlog::logger& work_queue();
spdlog::logger& tcp();
spdlog::logger& udp();

}  // namespace mumble_protocol::log

namespace mumble_protocol {

// Milliseconds since the Unix epoch, 0 when the clock reads earlier.
std::uint64_t unix_millis();

}  // namespace mumble_protocol
