// The HTTP bridge: lets a page send HTTP requests through the native side,
// only to URLs its scopes admit. All transfers run on the bridge's own
// worker thread (one libcurl multi loop); answers come back through the
// caller's callback on that thread.
//
// Commands and their JSON shapes:
//   fetch             {clientConfig: {method, url, headers: [[name, value], ...],
//                      data: null | "text" | [byte, ...]}}        -> request id (number)
//   fetch_send        {rid: request id}    -> {status, statusText, url,
//                                              headers: [[name, value], ...], rid: body id}
//   fetch_read_body   {rid: body id}       -> "text" when the whole body is UTF-8,
//                                           else [byte, ...]
//   fetch_cancel      {rid: request id}    -> null
//   fetch_cancel_body {rid: body id}       -> null
#pragma once

#include "config/command_access.h"
#include "shell/plugins/http/http_messages.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// One command's answer: a JSON value, or an error text for the page.
struct HttpBridgeResult {
    bool ok = false;
    nlohmann::json value;
    std::string error;

    static HttpBridgeResult success(nlohmann::json v) { return {true, std::move(v), {}}; }
    static HttpBridgeResult failure(std::string e) { return {false, nullptr, std::move(e)}; }
};

using HttpBridgeReply = std::function<void(HttpBridgeResult)>;

struct HttpBridgeOptions {
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds total_timeout{30'000};  // per request, redirects included
    int max_redirects = 10;
    std::size_t max_body_bytes = 8 * 1024 * 1024;
};

class HttpBridge {
public:
    explicit HttpBridge(HttpBridgeOptions options = {});
    // Answers every call still open with "HTTP bridge stopped" and joins the worker.
    ~HttpBridge();
    HttpBridge(const HttpBridge&) = delete;
    HttpBridge& operator=(const HttpBridge&) = delete;

    // Callable from any thread. `command` is the bare command name
    // ("fetch"); `scopes` are the ones the command authority handed over
    // with the call. `reply` is called exactly once, on the worker thread
    // (or at once on the calling thread when the bridge has stopped).
    void call(std::string_view command, nlohmann::json args, std::vector<config::ScopeGrant> scopes,
              HttpBridgeReply reply);

private:
    class Worker;
    std::unique_ptr<Worker> worker_;
};

}  // namespace shell
