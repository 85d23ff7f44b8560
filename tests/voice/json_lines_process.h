#pragma once

// A child process that reports what happens as JSON lines on its standard
// output (the stand-in proximity service with --control, the voice peer):
// events are read as they come and kept, each stamped with the local time it
// was read ("seen_at", milliseconds of the steady clock).

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_process.h"

namespace voice::test {

class JsonLinesProcess {
 public:
  using json = nlohmann::json;
  using Clock = std::chrono::steady_clock;

  explicit JsonLinesProcess(std::vector<std::string> argv) : process_(std::move(argv)) {}

  // The next event (in order) for which `match` holds, reading as needed.
  std::optional<json> wait_for(const std::function<bool(const json&)>& match,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = Clock::now() + limit;
    for (;;) {
      while (seen_ < events_.size()) {
        const json& event = events_[seen_++];
        if (match(event)) return event;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left <= std::chrono::milliseconds(0)) return std::nullopt;
      const auto line = process_.read_line(left);
      if (!line) return std::nullopt;
      json event = json::parse(*line, nullptr, false);
      if (event.is_discarded() || !event.is_object()) continue;
      event["seen_at"] =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
      events_.push_back(std::move(event));
    }
  }
  std::optional<json> wait_event(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return wait_for([&](const json& e) { return e.value("event", "") == name; }, limit);
  }
  // Reads everything that arrives within `period` and gives all events so far.
  const std::vector<json>& drain(std::chrono::milliseconds period) {
    wait_for([](const json&) { return false; }, period);
    return events_;
  }
  // Events so far (read or not yet matched) of this name.
  std::vector<json> events(const std::string& name) const {
    std::vector<json> found;
    for (const json& e : events_) {
      if (e.value("event", "") == name) found.push_back(e);
    }
    return found;
  }
  int count(const std::string& name) const { return static_cast<int>(events(name).size()); }
  // Matching starts again from the first event.
  void rewind() { seen_ = 0; }

  testing_support::ChildProcess& process() { return process_; }

 private:
  testing_support::ChildProcess process_;
  std::vector<json> events_;
  std::size_t seen_ = 0;
};

// The stand-in proximity service (tests/services/falloff.mjs) scripted
// through its control input.
class FalloffService : public JsonLinesProcess {
 public:
  FalloffService(const std::string& node, const std::string& script)
      : JsonLinesProcess({node, script, "--port", "0", "--control"}) {
    const auto first = wait_event("listening");
    if (!first) throw std::runtime_error("the stand-in proximity service did not start: " + process().standard_error());
    port_ = first->at("port").get<int>();
  }
  int port() const { return port_; }

  // Knobs apply to connections that start once this returns.
  void knobs(const json& changes) {
    process().write_line(json{{"knobs", changes}}.dump());
    if (!wait_event("control")) throw std::runtime_error("the stand-in proximity service took no knobs");
  }
  // A line to every accepted client.
  void send(const std::string& line) { process().write_line(json{{"send", line}}.dump()); }
  void raw(const std::string& text) { process().write_line(json{{"raw", text}}.dump()); }

 private:
  int port_ = 0;
};

}  // namespace voice::test
