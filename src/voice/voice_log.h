#pragma once

// The voice module's diagnostic events, on spdlog loggers named by target
// like the voice-chat library's. The program installs no sink; tests attach
// their own. No secret (falloff key, proof, enrollment token, PEM text) is
// ever part of an event.

#include <spdlog/logger.h>

namespace voice::log {

spdlog::logger& session();   // "tarnwick::voice::session": server events, fatal failures
spdlog::logger& falloff();   // "tarnwick::voice::falloff": the proximity client
spdlog::logger& transmit();  // "tarnwick::voice::transmit"
spdlog::logger& identity();  // "tarnwick::voice::identity"
spdlog::logger& audio();     // "tarnwick::voice::audio": devices and streams

}  // namespace voice::log
