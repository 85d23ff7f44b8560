/*
 * Records what a named spdlog logger emits so that a test can inspect it. LogCapture finds or
 * registers the logger and adds a CaptureSink to it; log calls then reach sink_it_, and the
 * readers copy the stored events out. base_sink holds mutex_ while it calls sink_it_, and events()
 * and clear() take the same mutex, so a test may read while other threads log.
 */
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mumble_protocol::test {

struct LogEvent {
    spdlog::level::level_enum level;
    std::string text;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogEvent> events() {
        std::lock_guard<std::mutex> guard(mutex_);
        return events_;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(mutex_);
        events_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        // The payload is a view that need not outlive the log call, so the text is copied.
        events_.push_back({message.level, std::string(message.payload.begin(), message.payload.end())});
    }
    void flush_() override {}

private:
    std::vector<LogEvent> events_;
};

// Attaches a capture sink to the logger of one target for its lifetime.
class LogCapture {
public:
    explicit LogCapture(const std::string& target) : sink_(std::make_shared<CaptureSink>()) {
        logger_ = spdlog::get(target);
        // A logger that already exists keeps its level, and messages below it are not captured.
        // One made here lets all levels through and stays registered afterwards.
        if (!logger_) {
            logger_ = std::make_shared<spdlog::logger>(target);
            logger_->set_level(spdlog::level::trace);
            spdlog::register_logger(logger_);
        }
        logger_->sinks().push_back(sink_);
    }
    ~LogCapture() {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogEvent> events() { return sink_->events(); }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const LogEvent& event : sink_->events()) out.push_back(event.text);
        return out;
    }
    void clear() { sink_->clear(); }

private:
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<CaptureSink> sink_;
};

}  // namespace mumble_protocol::test
