/*
 * Drives the HTTP bridge with the commands a page would send and checks its answers against
 * loopback servers. A request takes up to three calls: fetch checks the arguments and the scope
 * and gives an rid, fetch_send takes that rid and gives status, headers and a new rid, and
 * fetch_read_body turns the latter into the body. Helpers wait for the callback answers so that
 * tests read in order. The fixtures share their servers and scopes with each call, and the
 * servers' request logs show whether a refused call reached the network.
 */
#include "shell/plugins/http/http_bridge.h"

#include "loopback_http_server.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

namespace shell {
namespace {

using nlohmann::json;
using test::http_response;
using test::LoopbackHttpServer;
using test::ReceivedRequest;

// Answers by path: echo of the request, redirects, a held connection.
std::string route(const ReceivedRequest& request, const std::string& other_origin,
                  const std::string& localhost_origin) {
    const auto& target = request.target;
    // A prefix match, so that the echo also answers when a query string follows the path.
    if (target.rfind("/garage-api/v1/echo", 0) == 0) {
        json echo = {{"method", request.method}, {"target", target}, {"body", request.body},
                     {"authorization", request.headers.count("authorization")
                                           ? request.headers.at("authorization") : ""},
                     {"body_length", request.body.size()}};
        // Request bodies may hold bytes that are not UTF-8, on which dump would throw by default.
        // They are replaced instead, so the echoed body can differ from what was sent, while
        // body_length keeps the true size.
        const auto text = echo.dump(-1, ' ', false, json::error_handler_t::replace);
        return http_response(201, "Created", text, {"Content-Type: application/json", "X-Reply: yes"});
    }
    if (target == "/garage-api/v1/teapot") return http_response(418, "I'm a teapot", "{\"message\":\"short\"}");
    if (target == "/garage-api/v1/redirect/same") {
        return http_response(302, "Found", "", {"Location: /garage-api/v1/echo?from=same"});
    }
    if (target == "/garage-api/v1/redirect/see-other") {
        return http_response(303, "See Other", "", {"Location: /garage-api/v1/echo"});
    }
    if (target == "/garage-api/v1/redirect/off-scope") {
        // This Location has the right path but the other server's port, which is in no grant.
        return http_response(302, "Found", "", {"Location: " + other_origin + "/garage-api/v1/echo"});
    }
    if (target == "/garage-api/v1/redirect/other-origin") {
        // The target is this same server under the name localhost: in scope, yet a different
        // origin from 127.0.0.1. Status 307 asks the client to repeat the method and body.
        return http_response(307, "Temporary Redirect", "",
                             {"Location: " + localhost_origin + "/garage-api/v1/echo"});
    }
    if (target == "/garage-api/v1/redirect/loop") {
        return http_response(302, "Found", "", {"Location: /garage-api/v1/redirect/loop"});
    }
    if (target == "/garage-api/v1/hang") return {};
    if (target == "/garage-api/v1/body/text") return http_response(200, "OK", "{\"name\":\"Gr\xc3\xbc\xc3\x9f\xc3\xa9\"}");
    // The length is given because the text contains a NUL. Its last byte, 0xc3, opens a two-byte
    // UTF-8 sequence that never ends.
    if (target == "/garage-api/v1/body/bytes") return http_response(200, "OK", std::string("ok\xff\x00\xc3", 5));
    // 8 << 20 is 8388608 bytes; the next route sends a single byte more.
    if (target == "/garage-api/v1/body/at-limit") return http_response(200, "OK", std::string(8 << 20, 'a'));
    if (target == "/garage-api/v1/body/over-limit") return http_response(200, "OK", std::string((8 << 20) + 1, 'a'));
    return http_response(404, "Not Found", "");
}

HttpBridgeResult call_and_wait(HttpBridge& bridge, std::string_view command, json args,
                               const std::vector<config::ScopeGrant>& scopes) {
    // Shared with the callback, so that an answer arriving after the wait below has given up still
    // has a promise to set.
    auto promise = std::make_shared<std::promise<HttpBridgeResult>>();
    auto future = promise->get_future();
    bridge.call(command, std::move(args), scopes,
                [promise](HttpBridgeResult result) { promise->set_value(std::move(result)); });
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // A missing answer becomes an ordinary failure with its own text, so a test fails with a
        // message and does not hang.
        return HttpBridgeResult::failure("test: no answer within 20 s");
    }
    return future.get();
}

// A body as the page gets it: text, or a list of bytes.
std::string body_text(const json& body) {
    if (body.is_string()) return body.get<std::string>();
    std::string text;
    // Each number from 0 to 255 becomes one char, so 255 turns into the byte 0xff. A null body has
    // no elements and gives an empty string.
    for (const auto& byte : body) text.push_back(static_cast<char>(byte.get<int>()));
    return text;
}

json header_value(const json& headers, const std::string& name) {
    for (const auto& pair : headers) {
        // Headers come as a list of [name, value] pairs. The comparison is case-sensitive and the
        // first match wins; a missing header gives null.
        if (pair[0] == name) return pair[1];
    }
    return nullptr;
}

// The servers are declared before the bridge, so the bridge is destroyed first, while they still
// exist. The scopes are filled in the constructor body because they need the server's port.
class HttpBridgeTest : public ::testing::Test {
protected:
    HttpBridgeTest()
        : other_([](const ReceivedRequest&) { return http_response(200, "OK", "other"); }),
          server_([this](const ReceivedRequest& r) {
              return route(r, other_.origin(), localhost_origin());
          }) {
        // Two origins of the same server in scope: 127.0.0.1 and localhost.
        scopes_ = {config::ScopeGrant{{json{{"url", server_.origin() + "/garage-api/v1/**"}},
                                       json{{"url", localhost_origin() + "/garage-api/v1/**"}}},
                                      {}}};
    }

    std::string localhost_origin() const { return "http://localhost:" + std::to_string(server_.port()); }
    std::string url(const std::string& path) const { return server_.origin() + "/garage-api/v1" + path; }

    HttpBridgeResult call(std::string_view command, json args) {
        // The grants go along with every call, not just once when the bridge is made.
        return call_and_wait(bridge_, command, std::move(args), scopes_);
    }

    json fetch_config(const std::string& target, std::string method = "GET", json headers = json::array(),
                      json data = nullptr) {
        return {{"clientConfig",
                 {{"method", method}, {"url", target}, {"headers", headers}, {"data", data}}}};
    }

    // fetch + fetch_send; the fetch_send result.
    HttpBridgeResult send(const json& args) {
        // The value of a successful fetch is the rid itself. A refusal at this stage is returned
        // as it is, so callers of send can check scope errors and transfer errors alike.
        const auto fetched = call("fetch", args);
        if (!fetched.ok) return fetched;
        return call("fetch_send", {{"rid", fetched.value}});
    }

    LoopbackHttpServer other_;
    LoopbackHttpServer server_;
    std::vector<config::ScopeGrant> scopes_;
    HttpBridge bridge_;
};

TEST_F(HttpBridgeTest, SendsMethodHeadersAndBodyAndAnswersStatusHeadersAndBytes) {
    // The method is given in lower case and must reach the server as POST. The escapes %26 and %2F
    // must arrive unchanged: decoded, the first would split the query into another parameter.
    const auto sent = send(fetch_config(url("/echo?pair_id=a%26b&secret=x%2Fy"), "post",
                                        json::array({{"Authorization", "Bearer t0k"},
                                                     {"Content-Type", "application/json"}}),
                                        "{\"a\":1}"));
    ASSERT_TRUE(sent.ok) << sent.error;
    EXPECT_EQ(sent.value["status"], 201);
    EXPECT_EQ(sent.value["statusText"], "Created");
    EXPECT_EQ(sent.value["url"], url("/echo?pair_id=a%26b&secret=x%2Fy"));
    EXPECT_EQ(header_value(sent.value["headers"], "X-Reply"), "yes");
    EXPECT_EQ(header_value(sent.value["headers"], "Content-Type"), "application/json");

    const auto body = call("fetch_read_body", {{"rid", sent.value["rid"]}});
    ASSERT_TRUE(body.ok) << body.error;
    const auto echo = json::parse(body_text(body.value));
    EXPECT_EQ(echo["method"], "POST");
    EXPECT_EQ(echo["target"], "/garage-api/v1/echo?pair_id=a%26b&secret=x%2Fy");
    EXPECT_EQ(echo["body"], "{\"a\":1}");
    EXPECT_EQ(echo["authorization"], "Bearer t0k");

    // A body can be read once; after that its rid no longer works.
    const auto again = call("fetch_read_body", {{"rid", sent.value["rid"]}});
    EXPECT_FALSE(again.ok);
}

TEST_F(HttpBridgeTest, ByteBodiesAndErrorStatusesPassThrough) {
    // The bytes include 0 and 255, which a detour through C strings or UTF-8 text would lose or
    // alter.
    const auto sent = send(fetch_config(url("/echo"), "PUT", json::array(), json::array({0, 104, 255})));
    ASSERT_TRUE(sent.ok) << sent.error;
    const auto echo = json::parse(body_text(call("fetch_read_body", {{"rid", sent.value["rid"]}}).value),
                                  nullptr, false, true);
    // The parse above is told not to throw, so bad text gives a discarded value, which has to be
    // ruled out before the fields are read.
    ASSERT_FALSE(echo.is_discarded());
    EXPECT_EQ(echo["method"], "PUT");
    EXPECT_EQ(echo["body_length"], 3);

    const auto teapot = send(fetch_config(url("/teapot")));
    // ok says that the HTTP exchange worked, not that the status is a good one: 418 is a success
    // here and the page judges the status.
    ASSERT_TRUE(teapot.ok) << teapot.error;
    EXPECT_EQ(teapot.value["status"], 418);
    EXPECT_EQ(teapot.value["statusText"], "I'm a teapot");
    // Cancelling a body gives up its rid just as reading it does, so the read that follows must
    // fail.
    EXPECT_TRUE(call("fetch_cancel_body", {{"rid", teapot.value["rid"]}}).ok);
    EXPECT_FALSE(call("fetch_read_body", {{"rid", teapot.value["rid"]}}).ok);
}

TEST_F(HttpBridgeTest, UnicodeBodiesArriveAsTextOtherBytesAsAList) {
    const auto text = send(fetch_config(url("/body/text")));
    ASSERT_TRUE(text.ok) << text.error;
    const auto text_body = call("fetch_read_body", {{"rid", text.value["rid"]}});
    ASSERT_TRUE(text_body.ok) << text_body.error;
    EXPECT_EQ(text_body.value, json("{\"name\":\"Gr\xc3\xbc\xc3\x9f\xc3\xa9\"}"));

    const auto bytes = send(fetch_config(url("/body/bytes")));
    ASSERT_TRUE(bytes.ok) << bytes.error;
    const auto bytes_body = call("fetch_read_body", {{"rid", bytes.value["rid"]}});
    ASSERT_TRUE(bytes_body.ok) << bytes_body.error;
    EXPECT_EQ(bytes_body.value, json::array({'o', 'k', 0xff, 0x00, 0xc3})) << "a cut-off sequence is not text";
}

TEST_F(HttpBridgeTest, BodiesUpToEightMebibytesPassAndLargerOnesAreRefused) {
    const auto at_limit = send(fetch_config(url("/body/at-limit")));
    ASSERT_TRUE(at_limit.ok) << at_limit.error;
    const auto body = call("fetch_read_body", {{"rid", at_limit.value["rid"]}});
    ASSERT_TRUE(body.ok) << body.error;
    ASSERT_TRUE(body.value.is_string());
    // Taken by reference to avoid copying eight mebibytes just to measure them.
    EXPECT_EQ(body.value.get_ref<const std::string&>().size(), std::size_t{8} << 20);

    const auto over = send(fetch_config(url("/body/over-limit")));
    // The size is enforced while sending: the failure comes from fetch_send, before there is any
    // body rid to read.
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(over.error, "HTTP request failed: response body is larger than the bridge accepts");
}

TEST_F(HttpBridgeTest, RefusesUrlsOutsideTheScopeBeforeAnyConnection) {
    // In turn: another port, a path that only begins like the granted one, encoded dots that would
    // climb from /garage-api/v1 to /garage-api/admin, and a URL carrying a user name and password.
    const std::vector<std::string> refused = {
        other_.origin() + "/garage-api/v1/echo",
        server_.origin() + "/garage-api/v1x",
        server_.origin() + "/garage-api/v1/%2e%2e/admin",
        "http://user:pw@127.0.0.1:" + std::to_string(server_.port()) + "/garage-api/v1/echo",
    };
    for (const auto& target : refused) {
        // Only fetch is called, since the refusal must come there and not wait for fetch_send.
        const auto result = call("fetch", fetch_config(target));
        EXPECT_FALSE(result.ok) << target;
        EXPECT_EQ(result.error, "url not allowed on the configured scope: " + target);
    }
    // Empty logs on both servers show that no request was made, which the error text alone could
    // not prove.
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(other_.requests().empty());
}

TEST_F(HttpBridgeTest, FollowsRedirectsOnlyWithinScopeAndKeepsAuthorizationAtItsOrigin) {
    const json auth = json::array({{"Authorization", "Bearer t0k"}});
    // The echoed fields count only when ok is true, because a refused redirect has no body to
    // compare.
    struct Case {
        std::string path;
        std::string method;
        bool ok;
        std::string echoed_method;
        std::string echoed_authorization;
    };
    const std::vector<Case> cases = {
        {"/redirect/same", "GET", true, "GET", "Bearer t0k"},
        {"/redirect/see-other", "POST", true, "GET", "Bearer t0k"},
        {"/redirect/other-origin", "POST", true, "POST", ""},
        {"/redirect/off-scope", "GET", false, "", ""},
        {"/redirect/loop", "GET", false, "", ""},
    };
    for (const auto& c : cases) {
        // Only a POST carries a body; the null json() stands for none.
        const auto sent = send(fetch_config(url(c.path), c.method, auth, c.method == "POST" ? json("x") : json()));
        ASSERT_EQ(sent.ok, c.ok) << c.path << ": " << sent.error;
        if (!c.ok) continue;
        const auto echo = json::parse(body_text(call("fetch_read_body", {{"rid", sent.value["rid"]}}).value));
        EXPECT_EQ(echo["method"], c.echoed_method) << c.path;
        EXPECT_EQ(echo["authorization"], c.echoed_authorization) << c.path;
    }
    const auto off = send(fetch_config(url("/redirect/off-scope")));
    // The error names the redirect's target, not the URL the page asked for, so the scope check
    // ran again on the new address.
    EXPECT_EQ(off.error, "url not allowed on the configured scope: " + other_.origin() + "/garage-api/v1/echo");
    // Each step of the loop is within scope, so only the limit on the number of redirects ends it.
    EXPECT_EQ(send(fetch_config(url("/redirect/loop"))).error, "HTTP request failed: too many redirects");
    EXPECT_TRUE(other_.requests().empty());
}

TEST_F(HttpBridgeTest, RefusesMalformedCallsWithAClearError) {
    // The rows cover a missing config, a method with a space, a line break inside a header value,
    // a Host header, a header without a value, a byte above 255, an object as body, an unknown
    // rid, an rid sent as text, a missing rid and an unknown command.
    const std::vector<std::pair<std::string, json>> cases = {
        {"fetch", json::object()},
        {"fetch", fetch_config(url("/echo"), "GE T")},
        {"fetch", fetch_config(url("/echo"), "GET", json::array({{"X-A", "a\r\nX-B: b"}}))},
        {"fetch", fetch_config(url("/echo"), "GET", json::array({{"Host", "evil.test"}}))},
        {"fetch", fetch_config(url("/echo"), "GET", json::array({"X-A"}))},
        {"fetch", fetch_config(url("/echo"), "POST", json::array(), json::array({256}))},
        {"fetch", fetch_config(url("/echo"), "POST", json::array(), json::object())},
        {"fetch_send", {{"rid", 987654}}},
        {"fetch_send", {{"rid", "1"}}},
        {"fetch_read_body", json::object()},
        {"fetch_everything", {{"rid", 1}}},
    };
    for (const auto& [command, args] : cases) {
        const auto result = call(command, args);
        EXPECT_FALSE(result.ok) << command << " " << args.dump();
        // The wording is left open; the page just has to get some message.
        EXPECT_FALSE(result.error.empty());
    }
    EXPECT_TRUE(server_.requests().empty());
}

// Sets up a bridge with limits of 300 and 600 ms, so that a request that never gets its answer
// fails quickly. The server is declared before the bridge and thus outlives it.
class HttpBridgeTimeoutTest : public ::testing::Test {
protected:
    HttpBridgeTimeoutTest()
        : server_([](const ReceivedRequest& r) {
              // An empty string makes the server hold the connection without answering.
              return r.target == "/garage-api/v1/hang" ? std::string() : http_response(200, "OK", "fine");
          }),
          bridge_(HttpBridgeOptions{std::chrono::milliseconds(300), std::chrono::milliseconds(600), 10,
                                    1024}) {
        scopes_ = {config::ScopeGrant{{json{{"url", server_.origin() + "/garage-api/v1/**"}}}, {}}};
    }
    json config(const std::string& path) {
        // Headers and data are left out, which fetch accepts.
        return {{"clientConfig", {{"method", "GET"}, {"url", server_.origin() + "/garage-api/v1" + path}}}};
    }
    LoopbackHttpServer server_;
    HttpBridge bridge_;
    std::vector<config::ScopeGrant> scopes_;
};

TEST_F(HttpBridgeTimeoutTest, AHungBackEndEndsAsAnOrdinaryFailureAndOthersGoOn) {
    const auto fetched = call_and_wait(bridge_, "fetch", config("/hang"), scopes_);
    // fetch succeeds even for the hanging path, as the wait for the server belongs to fetch_send.
    ASSERT_TRUE(fetched.ok);
    const auto started = std::chrono::steady_clock::now();
    const auto sent = call_and_wait(bridge_, "fetch_send", {{"rid", fetched.value}}, scopes_);
    EXPECT_FALSE(sent.ok);
    // Only the prefix is compared, so the test does not depend on how the cause of the failure is
    // worded.
    EXPECT_EQ(sent.error.rfind("HTTP request failed: ", 0), 0u) << sent.error;
    // Five seconds is generous next to the limits of the fixture, but well under the 20 s after
    // which call_and_wait itself gives up.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    // The same bridge is used again to show that a timed-out request does not block later ones.
    const auto next = call_and_wait(bridge_, "fetch", config("/fine"), scopes_);
    const auto answer = call_and_wait(bridge_, "fetch_send", {{"rid", next.value}}, scopes_);
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.value["status"], 200);
}

TEST_F(HttpBridgeTimeoutTest, CancelEndsAWaitingSend) {
    const auto fetched = call_and_wait(bridge_, "fetch", config("/hang"), scopes_);
    ASSERT_TRUE(fetched.ok);
    std::promise<HttpBridgeResult> waiting;
    // Called directly because call_and_wait would block here, and the cancel has to be sent while
    // this call is still open.
    bridge_.call("fetch_send", {{"rid", fetched.value}}, scopes_,
                 [&waiting](HttpBridgeResult r) { waiting.set_value(std::move(r)); });
    // The cancel uses the rid from fetch, the same one the open send is using. Two answers follow:
    // the cancel succeeds, and the send ends with an error.
    const auto cancelled = call_and_wait(bridge_, "fetch_cancel", {{"rid", fetched.value}}, scopes_);
    EXPECT_TRUE(cancelled.ok);
    // Taking the future after the answer may have arrived is fine, since the promise keeps the
    // value.
    auto future = waiting.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(future.get().error, "Request cancelled");
}

TEST(HttpBridgeLifetime, StoppingAnswersOpenCallsAndLaterOnes) {
    LoopbackHttpServer server([](const ReceivedRequest&) { return std::string(); });
    const std::vector<config::ScopeGrant> scopes = {
        {{json{{"url", server.origin() + "/garage-api/v1/**"}}}, {}}};
    // Declared outside the block because the bridge answers through this reference while it is
    // being destroyed.
    std::promise<HttpBridgeResult> open;
    {
        // The inner block ends the bridge's life with the send still open; its destructor has to
        // answer that call and not drop it.
        HttpBridge bridge;
        const auto fetched = call_and_wait(
            bridge, "fetch",
            {{"clientConfig", {{"url", server.origin() + "/garage-api/v1/hang"}}}}, scopes);
        ASSERT_TRUE(fetched.ok);
        bridge.call("fetch_send", {{"rid", fetched.value}}, scopes,
                    [&open](HttpBridgeResult r) { open.set_value(std::move(r)); });
    }
    auto future = open.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_EQ(future.get().error, "HTTP bridge stopped");
}

TEST(HttpBridgeThreads, CallsFromManyThreadsAllGetTheirOwnAnswers) {
    LoopbackHttpServer server([](const ReceivedRequest& r) { return http_response(200, "OK", r.target); });
    const std::vector<config::ScopeGrant> scopes = {
        {{json{{"url", server.origin() + "/garage-api/v1/**"}}}, {}}};
    HttpBridge bridge;
    std::vector<std::thread> threads;
    // Sized before the threads start, so the vector never reallocates and each thread writes its
    // own element without a lock.
    std::vector<std::string> bodies(12);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        // i is captured by value, because the loop changes it while the threads run.
        threads.emplace_back([&, i] {
            const auto target = server.origin() + "/garage-api/v1/item/" + std::to_string(i);
            const auto fetched = call_and_wait(bridge, "fetch", {{"clientConfig", {{"url", target}}}}, scopes);
            const auto sent = call_and_wait(bridge, "fetch_send", {{"rid", fetched.value}}, scopes);
            const auto body = call_and_wait(bridge, "fetch_read_body", {{"rid", sent.value["rid"]}}, scopes);
            bodies[i] = body_text(body.value);
        });
    }
    // Every thread must be joined before the bodies are read, and before the bridge and the vector
    // they refer to go away.
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        // The server answers with the requested path, so thread 7 must hold /garage-api/v1/item/7;
        // answers swapped between threads would show here.
        EXPECT_EQ(bodies[i], "/garage-api/v1/item/" + std::to_string(i));
    }
}

}  // namespace
}  // namespace shell
