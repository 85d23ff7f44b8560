/*
 * Gives the client's parts their named loggers and reads the wall clock in milliseconds. Each
 * accessor calls named_logger once and keeps the shared pointer in a static, so later calls skip
 * the registry.
 */
#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>
#include <string>

#include "client_internal.hpp"
#include "mumble_protocol/logger.hpp"

namespace mumble_protocol {

namespace log {

spdlog::logger& client() {
    static const std::shared_ptr<spdlog::logger> logger = named_logger("mumble_protocol::client");
    return *logger;
}
spdlog::logger& work_queue() {
    static const std::shared_ptr<spdlog::logger> logger = named_logger("mumble_protocol::work_queue");
    return *logger;
}
spdlog::logger& tcp() {
    static const std::shared_ptr<spdlog::logger> logger = named_logger("mumble_protocol::transport::tcp");
    return *logger;
}
spdlog::logger& udp() {
    static const std::shared_ptr<spdlog::logger> logger = named_logger("mumble_protocol::transport::udp");
    return *logger;
}

}  // namespace log

std::uint64_t unix_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives a negative count, which would wrap to a huge number in the
    // unsigned cast.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace mumble_protocol
