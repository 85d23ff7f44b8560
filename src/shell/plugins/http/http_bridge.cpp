/*
 * Runs the pages' HTTP requests on one worker thread with libcurl's multi interface. A fetch is
 * checked, started and answered with an id; fetch_send waits under that id for the response head
 * and receives a second id, under which fetch_read_body collects the body once. Redirects are
 * followed here, one curl handle per hop, so that each target passes the scope check. Transfers,
 * bodies and curl handles belong to the worker thread; other threads reach it through a locked
 * queue and curl's wakeup call.
 */
#include "shell/plugins/http/http_bridge.h"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/edge_failure.h"

namespace shell {
namespace {

using Clock = std::chrono::steady_clock;

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensure_curl_global() {
    // curl_global_init is not thread-safe on every build; a function-local
    // static makes the first use do it exactly once.
    static CurlGlobal global;
    (void)global;
}

// Fills in the status text when the response brought none, as with HTTP/2, which has no reason
// phrases. A status outside the table gives an empty text.
std::string_view canonical_reason(long status) {
    static const std::map<long, std::string_view> reasons = {
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"},
        {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
        {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
        {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
        {405, "Method Not Allowed"}, {408, "Request Timeout"}, {409, "Conflict"},
        {410, "Gone"}, {413, "Payload Too Large"}, {418, "I'm a teapot"},
        {422, "Unprocessable Entity"}, {429, "Too Many Requests"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
    const auto found = reasons.find(status);
    return found == reasons.end() ? std::string_view{} : found->second;
}

std::optional<std::uint64_t> request_id(const nlohmann::json& args) {
    // The key's presence is tested first because operator[] on a const json is undefined for a
    // missing key.
    if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_unsigned()) {
        return std::nullopt;
    }
    return args["rid"].get<std::uint64_t>();
}

struct Response {
    long status = 0;
    HttpResponseHead head;
    std::string url;
    std::string body;
};

// One request across all its redirect hops. curl holds pointers to this object and its error
// buffer, so it must not move while a handle exists; the worker keeps it behind a unique_ptr.
struct Transfer {
    std::uint64_t rid = 0;
    HttpRequestSpec spec;
    // The origin of the first URL, kept because spec.url changes with each redirect.
    std::string original_origin;
    std::vector<config::ScopeGrant> scopes;
    Clock::time_point deadline;
    int redirects = 0;

    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    bool body_too_large = false;
    std::size_t max_body = 0;
    Response response;

    bool done = false;
    std::optional<HttpBridgeResult> failure;  // set when the transfer failed
    std::vector<HttpBridgeReply> send_waiters;

    ~Transfer() { release_easy(); }
    // May be called repeatedly, as both pointers are cleared. The handle must already be out of
    // the multi handle, and it goes before the header list it still refers to.
    void release_easy() {
        if (easy) curl_easy_cleanup(easy);
        if (header_list) curl_slist_free_all(header_list);
        easy = nullptr;
        header_list = nullptr;
    }
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const auto bytes = size * count;
    // The limit counts decoded bytes, since curl decompresses before calling this. With a limit of
    // 10 and 8 bytes stored, 2 more fit and 3 do not. Returning 0 makes curl abort with a write
    // error, and the flag lets finish_hop name the real cause.
    if (transfer->response.body.size() + bytes > transfer->max_body) {
        transfer->body_too_large = true;
        return 0;
    }
    transfer->response.body.append(data, bytes);
    return bytes;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const auto bytes = size * count;
    read_header_line(std::string_view(data, bytes), transfer->response.head);
    return bytes;
}

// An array of pairs instead of an object, so that repeated headers such as Set-Cookie all survive
// in order.
nlohmann::json headers_json(const HttpHeaderList& headers) {
    auto out = nlohmann::json::array();
    for (const auto& [name, value] : headers) out.push_back({name, value});
    return out;
}

}  // namespace

class HttpBridge::Worker {
public:
    explicit Worker(HttpBridgeOptions options) : options_(options) {
        // The global setup must come before the first curl handle, and the multi handle must exist
        // before the thread that polls it.
        ensure_curl_global();
        multi_ = curl_multi_init();
        thread_ = std::thread([this] { run(); });
    }

    ~Worker() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        // Wakes a worker asleep in curl_multi_poll. It is joined before the multi handle is freed,
        // because shut_down still removes transfers from it.
        curl_multi_wakeup(multi_);
        thread_.join();
        curl_multi_cleanup(multi_);
    }

    void post(std::string command, nlohmann::json args, std::vector<config::ScopeGrant> scopes,
              HttpBridgeReply reply) {
        {
            std::lock_guard lock(mutex_);
            if (!stopping_) {
                queue_.push_back({std::move(command), std::move(args), std::move(scopes), std::move(reply)});
                // Cleared explicitly, since a moved-from std::function has no defined content. A
                // reply still set below therefore means that the call was not queued, and it is
                // answered on the caller's thread, outside the lock.
                reply = nullptr;
            }
        }
        if (reply) {
            reply(HttpBridgeResult::failure("HTTP bridge stopped"));
            return;
        }
        // The wakeup is remembered: if the worker is not polling yet, its next poll returns at
        // once, so a call queued just before it sleeps is not missed.
        curl_multi_wakeup(multi_);
    }

private:
    struct Call {
        std::string command;
        nlohmann::json args;
        std::vector<config::ScopeGrant> scopes;
        HttpBridgeReply reply;
    };

    void run() {
        pthread_setname_np(pthread_self(), "http-bridge");
        while (true) {
            std::deque<Call> calls;
            {
                std::lock_guard lock(mutex_);
                // Stopping does not drain the queue; calls still in it are refused in shut_down.
                if (stopping_) break;
                calls.swap(queue_);
            }
            // Calls are handled before curl runs, so a new fetch begins its work in the same pass.
            for (auto& call : calls) {
                // A call whose handling throws is answered with the text.
                HttpBridgeReply reply = call.reply;
                try {
                    handle(std::move(call));
                } catch (...) {
                    const std::string text = platform::exception_text(std::current_exception());
                    platform::log_edge_failure("http-bridge call", text);
                    reply(HttpBridgeResult::failure("HTTP bridge failed: " + text));
                }
            }
            platform::run_guarded("http-bridge transfers", [this] {
                int running = 0;
                curl_multi_perform(multi_, &running);
                // A redirect hop added in here is driven from the next pass on.
                collect_finished();
            });
            // Sleeps until a call is posted (curl_multi_wakeup) or a transfer
            // needs work: curl shortens the wait to its own next timeout.
            curl_multi_poll(multi_, nullptr, 0, std::numeric_limits<int>::max(), nullptr);
        }
        shut_down();
    }

    void shut_down() {
        std::deque<Call> calls;
        {
            std::lock_guard lock(mutex_);
            // Nothing can be queued after this, because post() tests the stop flag under the same
            // lock.
            calls.swap(queue_);
        }
        for (auto& call : calls) call.reply(HttpBridgeResult::failure("HTTP bridge stopped"));
        for (auto& [rid, transfer] : transfers_) {
            // Handles leave the multi handle before clear() destroys the transfers and cleans them
            // up. Finished transfers have no handle left.
            if (transfer->easy) curl_multi_remove_handle(multi_, transfer->easy);
            for (auto& waiter : transfer->send_waiters) {
                waiter(HttpBridgeResult::failure("HTTP bridge stopped"));
            }
        }
        transfers_.clear();
        bodies_.clear();
    }

    void handle(Call call) {
        const auto& command = call.command;
        if (command == "fetch") return fetch(std::move(call));
        const auto rid = request_id(call.args);
        // Tested before the id, so that an unknown command is reported as such even without one.
        if (command != "fetch_send" && command != "fetch_read_body" && command != "fetch_cancel" &&
            command != "fetch_cancel_body") {
            return call.reply(HttpBridgeResult::failure("unknown HTTP bridge command " + command));
        }
        if (!rid) return call.reply(HttpBridgeResult::failure(command + " needs a numeric rid"));
        if (command == "fetch_send") return send(*rid, std::move(call.reply));
        if (command == "fetch_read_body") return read_body(*rid, std::move(call.reply));
        if (command == "fetch_cancel") return cancel(*rid, std::move(call.reply));
        // What is left is fetch_cancel_body; an id that is unknown or already read counts as
        // success.
        bodies_.erase(*rid);
        call.reply(HttpBridgeResult::success(nullptr));
    }

    void fetch(Call call) {
        std::string error;
        auto spec = parse_request(call.args, call.scopes, error);
        if (!spec) return call.reply(HttpBridgeResult::failure(error));
        auto transfer = std::make_unique<Transfer>();
        transfer->rid = next_id_++;
        // Copied before the spec is moved away below it stays the yardstick for the Authorization
        // header.
        transfer->original_origin = spec->url.origin;
        transfer->spec = std::move(*spec);
        transfer->scopes = std::move(call.scopes);
        // Set once for the whole request, so redirects use up the same time. The steady clock
        // keeps it independent of changes to the system time.
        transfer->deadline = Clock::now() + options_.total_timeout;
        transfer->max_body = options_.max_body_bytes;
        if (const auto start = start_transfer(*transfer); !start.empty()) {
            return call.reply(HttpBridgeResult::failure(start));
        }
        const auto rid = transfer->rid;
        // Stored only after a successful start, so a request that could not start leaves no entry;
        // its unique_ptr frees the handle.
        transfers_.emplace(rid, std::move(transfer));
        call.reply(HttpBridgeResult::success(rid));
    }

    // Builds and adds the easy handle for the transfer's current hop.
    std::string start_transfer(Transfer& t) {
        t.release_easy();
        t.response = Response{};
        t.body_too_large = false;
        t.error_buffer.fill(0);
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(t.deadline - Clock::now());
        // This check is also needed because curl reads a timeout of 0 as no limit. For a 30 s
        // budget of which earlier hops used 12 s, this hop gets 18 s.
        if (remaining.count() <= 0) return "HTTP request timed out";

        CURL* easy = curl_easy_init();
        if (!easy) return "HTTP request could not be created";
        t.easy = easy;
        curl_easy_setopt(easy, CURLOPT_URL, t.spec.url.text.c_str());
        // Keeps curl from collapsing "/../" in the path, so the URL requested is the one that was
        // checked.
        curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        // curl must not follow redirects itself: finish_hop checks each target against the scopes
        // first.
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_PROXY, "");  // no proxy from the environment
        // Keeps curl from using signals for timeouts, which do not suit a program with several
        // threads.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(std::min(options_.connect_timeout, remaining).count()));
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
        // An empty string offers every encoding this curl build supports and has the body decoded.
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error_buffer.data());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
        // Lets collect_finished get from a finished handle back to its transfer.
        curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);

        const auto& method = t.spec.method;
        if (method == "HEAD") {
            // Naming HEAD as a custom request would leave curl waiting for a body; this option
            // also tells it that none follows.
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else if (t.spec.body || method == "POST") {
            const std::string& body = t.spec.body ? *t.spec.body : std::string();
            // The size goes first, because curl then copies exactly that many bytes, zero bytes
            // included. The copying option is needed since `body` ends with this block. A POST
            // without a body sends an empty one.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
            // The body option turned the request into a POST, so other methods, such as PUT,
            // replace the name.
            if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        } else if (method != "GET") {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        }

        // The Authorization header stays with the origin the page asked for.
        const bool same_origin = t.spec.url.origin == t.original_origin;
        // A name with nothing after the colon removes curl's own header, here the "Expect:
        // 100-continue" it may add to larger uploads.
        t.header_list = curl_slist_append(nullptr, "Expect:");
        for (const auto& [name, value] : t.spec.headers) {
            // Compared anew for each hop: the header is left out on a foreign origin and returns
            // if a later redirect leads back.
            if (!same_origin && lower_ascii(name) == "authorization") continue;
            // To curl "X-Empty:" means removing the header; "X-Empty;" sends it with an empty
            // value.
            const auto line = value.empty() ? name + ";" : name + ": " + value;
            t.header_list = curl_slist_append(t.header_list, line.c_str());
        }
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.header_list);
        if (curl_multi_add_handle(multi_, easy) != CURLM_OK) return "HTTP request could not be started";
        return {};
    }

    void collect_finished() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            Transfer* transfer = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
            // Read before the handle is removed, as the message is not valid after that. The
            // removal in turn must precede finish_hop, which frees the handle.
            const auto code = message->data.result;
            curl_multi_remove_handle(multi_, message->easy_handle);
            if (transfer) finish_hop(*transfer, code);
        }
    }

    // Ends one hop: it either starts the next for a redirect or completes the transfer. A redirect
    // status without a target counts as an ordinary response.
    void finish_hop(Transfer& t, CURLcode code) {
        if (code != CURLE_OK) {
            std::string detail = t.error_buffer[0] ? t.error_buffer.data() : curl_easy_strerror(code);
            if (t.body_too_large) detail = "response body is larger than the bridge accepts";
            return complete(t, HttpBridgeResult::failure("HTTP request failed: " + detail));
        }
        long status = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &location);
        const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 ||
                              status == 308;
        if (redirect && location) {
            // Copied because curl's string belongs to the handle, which start_transfer releases.
            // curl has already resolved a relative Location into a full URL.
            const std::string target(location);
            // With a limit of 2, two redirects are followed and the third fails; a limit of 0
            // refuses the first.
            if (t.redirects >= options_.max_redirects) {
                return complete(t, HttpBridgeResult::failure("HTTP request failed: too many redirects"));
            }
            auto check = config::check_http_url(t.scopes, target);
            if (!check.url) return complete(t, HttpBridgeResult::failure(check.refusal));
            ++t.redirects;
            t.spec.url = std::move(*check.url);
            // A 303 turns any method but HEAD into GET, while 301 and 302 do so only for POST; in
            // these cases the body is dropped. 307 and 308 repeat the method and body unchanged.
            if (status == 303 || ((status == 301 || status == 302) && t.spec.method == "POST")) {
                if (t.spec.method != "HEAD") t.spec.method = "GET";
                t.spec.body.reset();
            }
            if (const auto error = start_transfer(t); !error.empty()) {
                return complete(t, HttpBridgeResult::failure(error));
            }
            return;
        }
        t.response.status = status;
        if (t.response.head.status_text.empty()) t.response.head.status_text = canonical_reason(status);
        t.response.url = t.spec.url.text;
        complete(t, std::nullopt);
    }

    // Records the outcome; an empty `failure` means success. If no fetch_send is waiting yet, the
    // transfer stays in transfers_ until one comes or it is cancelled.
    void complete(Transfer& t, std::optional<HttpBridgeResult> failure) {
        t.release_easy();
        t.done = true;
        t.failure = std::move(failure);
        auto waiters = std::move(t.send_waiters);
        t.send_waiters.clear();
        if (!waiters.empty()) deliver(t.rid, std::move(waiters.front()));
        for (std::size_t i = 1; i < waiters.size(); ++i) {
            waiters[i](HttpBridgeResult::failure("fetch_send: unknown request id " +
                                                 std::to_string(t.rid)));
        }
    }

    // Hands a finished transfer's outcome to fetch_send and forgets it.
    void deliver(std::uint64_t rid, HttpBridgeReply reply) {
        // The id must belong to a finished transfer still in the map, as the result is used
        // without a test. The entry is erased for a failure too, so a later fetch_send finds an
        // unknown id.
        const auto found = transfers_.find(rid);
        auto transfer = std::move(found->second);
        transfers_.erase(found);
        if (transfer->failure) return reply(std::move(*transfer->failure));
        auto& response = transfer->response;
        // Bodies draw from the same counter as requests, so the two kinds of id do not overlap.
        const auto body_id = next_id_++;
        nlohmann::json answer = {{"status", response.status},
                                 {"statusText", response.head.status_text},
                                 {"url", response.url},
                                 {"headers", headers_json(response.head.headers)},
                                 {"rid", body_id}};
        bodies_.emplace(body_id, std::move(response.body));
        reply(HttpBridgeResult::success(std::move(answer)));
    }

    void send(std::uint64_t rid, HttpBridgeReply reply) {
        const auto found = transfers_.find(rid);
        if (found == transfers_.end()) {
            return reply(HttpBridgeResult::failure("fetch_send: unknown request id " + std::to_string(rid)));
        }
        // The response may come before or after the page asks for it: a finished transfer is
        // answered now, a running one keeps the reply.
        if (found->second->done) return deliver(rid, std::move(reply));
        found->second->send_waiters.push_back(std::move(reply));
    }

    void read_body(std::uint64_t rid, HttpBridgeReply reply) {
        const auto found = bodies_.find(rid);
        if (found == bodies_.end()) {
            return reply(HttpBridgeResult::failure("fetch_read_body: unknown body id " + std::to_string(rid)));
        }
        auto body = body_for_page(std::move(found->second));
        // A body can be read once; its memory is freed here, and a second read reports an unknown
        // id.
        bodies_.erase(found);
        reply(HttpBridgeResult::success(std::move(body)));
    }

    // Also succeeds for an unknown id, so a cancel that comes too late does no harm. A finished
    // transfer is simply dropped; a body already handed over under its own id is not touched.
    void cancel(std::uint64_t rid, HttpBridgeReply reply) {
        const auto found = transfers_.find(rid);
        if (found != transfers_.end()) {
            auto transfer = std::move(found->second);
            transfers_.erase(found);
            // Must come before `transfer` leaves scope, where its destructor frees the handle.
            if (transfer->easy) curl_multi_remove_handle(multi_, transfer->easy);
            for (auto& waiter : transfer->send_waiters) {
                waiter(HttpBridgeResult::failure("Request cancelled"));
            }
        }
        reply(HttpBridgeResult::success(nullptr));
    }

    HttpBridgeOptions options_;
    CURLM* multi_ = nullptr;
    std::mutex mutex_;
    bool stopping_ = false;
    std::deque<Call> queue_;
    std::thread thread_;

    // Worker-thread state.
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, std::unique_ptr<Transfer>> transfers_;
    std::map<std::uint64_t, std::string> bodies_;
};

HttpBridge::HttpBridge(HttpBridgeOptions options) : worker_(std::make_unique<Worker>(options)) {}

// Destroying the worker stops its thread and answers what is still pending; Worker is complete
// only in this file.
HttpBridge::~HttpBridge() = default;

void HttpBridge::call(std::string_view command, nlohmann::json args,
                      std::vector<config::ScopeGrant> scopes, HttpBridgeReply reply) {
    worker_->post(std::string(command), std::move(args), std::move(scopes), std::move(reply));
}

}  // namespace shell
