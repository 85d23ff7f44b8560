/*
 * Finds a logger by name in spdlog's registry, or creates and registers one without sinks.
 */
#include "mumble_protocol/logger.hpp"

#include <spdlog/spdlog.h>

namespace mumble_protocol {

std::shared_ptr<spdlog::logger> named_logger(const std::string& target) {
    if (std::shared_ptr<spdlog::logger> existing = spdlog::get(target)) return existing;
    auto created = std::make_shared<spdlog::logger>(target);
    // spdlog starts a logger at info, which would drop debug and trace events before a sink sees
    // them.
    created->set_level(spdlog::level::trace);
    try {
        spdlog::register_logger(created);
    } catch (const spdlog::spdlog_ex&) {
        // Registered meanwhile by another thread.
        return spdlog::get(target);
    }
    return created;
}

}  // namespace mumble_protocol
