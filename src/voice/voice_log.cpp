/*
 * Hands out the voice code's named loggers, each made at its first call and kept in a
 * function-local static, so threads racing to that call share one instance.
 */
#include "voice/voice_log.h"

#include <string>

#include "mumble_protocol/logger.hpp"
#include "voice/poisonable.h"

namespace voice {
namespace log {

spdlog::logger& session() {
  static const auto logger = mumble_protocol::named_logger("tarnwick::voice::session");
  return *logger;
}
spdlog::logger& falloff() {
  static const auto logger = mumble_protocol::named_logger("tarnwick::voice::falloff");
  return *logger;
}
spdlog::logger& transmit() {
  static const auto logger = mumble_protocol::named_logger("tarnwick::voice::transmit");
  return *logger;
}
spdlog::logger& identity() {
  static const auto logger = mumble_protocol::named_logger("tarnwick::voice::identity");
  return *logger;
}
spdlog::logger& audio() {
  static const auto logger = mumble_protocol::named_logger("tarnwick::voice::audio");
  return *logger;
}

}  // namespace log

// Never returns. The text is logged before the throw, so it is recorded even where a handler drops
// the exception.
void fatal_failure(std::string_view what) {
  log::session().error("fatal failure, the task ends: {}", what);
  throw FatalFailure(std::string(what));
}

}  // namespace voice
