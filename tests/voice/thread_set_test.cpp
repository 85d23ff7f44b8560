// The threads of one owner: its end asks each to finish and waits for it.
#include "voice/thread_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "waiting.h"

namespace voice {
namespace {

using namespace std::chrono_literals;

TEST(ThreadSet, TheEndAsksEachThreadToFinishAndWaitsForAll) {
  std::atomic<int> finished = 0;
  std::atomic<bool> asked[2] = {false, false};
  ThreadSet threads;
  for (auto& flag : asked) {
    ASSERT_TRUE(threads
                    .start(
                        "test-asked",
                        [&finished, &flag] {
                          while (!flag.load()) std::this_thread::sleep_for(1ms);
                          // What it still does after the request is waited for too.
                          std::this_thread::sleep_for(100ms);
                          ++finished;
                        },
                        [&flag] { flag = true; })
                    .ok());
  }
  ASSERT_TRUE(threads.start("test-by-itself", [&finished] {
    std::this_thread::sleep_for(150ms);
    ++finished;
  }).ok());
  threads.close_and_join();
  EXPECT_EQ(finished.load(), 3);
  const auto refused = threads.start("test-late", [] {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), thread_set_closed_text);
}

TEST(ThreadSet, ThreadsThatFinishedAreJoinedWhenTheNextStarts) {
  ThreadSet threads;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(threads.start("test-quick", [] {}).ok());
  // Once the earlier ones have finished, a start leaves only itself unjoined.
  EXPECT_TRUE(test::eventually([&] {
    EXPECT_TRUE(threads.start("test-quick", [] {}).ok());
    return threads.unjoined() == 1;
  }));
}

}  // namespace
}  // namespace voice
