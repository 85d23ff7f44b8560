// No exception crosses a thread body: the run time's threads survive a
// throwing handler of any type, a task command that throws answers its
// caller with the text, and a serial worker's throwing job is reported to its
// failure callback while the worker goes on.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <future>
#include <stdexcept>

#include "app/async_runtime.h"
#include "app/command_dispatcher.h"
#include "platform/serial_worker.h"

namespace {

using namespace std::chrono_literals;

struct Answer {
  bool ok = false;
  shell::Json value;
};

shell::Responder responder_into(std::promise<Answer>& answer) {
  return shell::Responder([&answer](bool ok, shell::Json value) { answer.set_value({ok, std::move(value)}); });
}

asio::awaitable<shell::Result<shell::Json>> throwing_body(int kind) {
  if (kind == 0) throw std::runtime_error("voice answer was not JSON");
  if (kind == 1) throw 42;
  co_return shell::Result<shell::Json>::ok(shell::Json("fine"));
}

TEST(ThreadEdges, RunTimeThreadsOutliveHandlersThatThrowAnything) {
  app::AsyncRuntime runtime(1);
  asio::post(runtime.executor(), [] { throw std::runtime_error("a std exception"); });
  asio::post(runtime.executor(), [] { throw 7; });  // not a std::exception
  std::promise<void> ran;
  asio::post(runtime.executor(), [&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready) << "the run time's thread ended";
}

TEST(ThreadEdges, ATaskCommandThatThrowsAnswersItsCallerWithTheText) {
  app::AsyncRuntime runtime(1);
  struct Case {
    int kind;
    bool ok;
    shell::Json value;
  };
  const Case cases[] = {
      {0, false, "the command failed: voice answer was not JSON"},
      {1, false, "the command failed: an exception that is not a std::exception"},
      {2, true, "fine"},
  };
  for (const Case& c : cases) {
    std::promise<Answer> answer;
    auto future = answer.get_future();
    asio::co_spawn(runtime.executor(), app::answer_when_done(throwing_body(c.kind), responder_into(answer)),
                   asio::detached);
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready) << c.kind;
    const Answer got = future.get();
    EXPECT_EQ(got.ok, c.ok) << c.kind;
    EXPECT_EQ(got.value, c.value) << c.kind;
  }
}

TEST(ThreadEdges, ASerialWorkersThrowingJobIsReportedAndTheNextOneRuns) {
  std::promise<std::string> failure;
  std::promise<void> next;
  {
    platform::SerialWorker worker("edge-test");
    worker.post([] { throw std::runtime_error("launcher went away"); },
                [&failure](const std::string& text) { failure.set_value(text); });
    worker.post([] { throw 1; });  // no failure callback: logged only
    worker.post([&next] { next.set_value(); });
  }
  auto reported = failure.get_future();
  ASSERT_EQ(reported.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(reported.get(), "launcher went away");
  EXPECT_EQ(next.get_future().wait_for(1s), std::future_status::ready);
}

}  // namespace
