// How start-up fails: a context that cannot be built ends the process with
// status 101 and a message, before any window exists.

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <stdexcept>

#include "app/run.h"

namespace {

// The program's own constructors run after every library's: the threads
// found then were started while the libraries were initialised.
const auto threads_after_loading =
    std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());

// The web engine's libraries allocate in their constructors; with the engine's
// own allocator (its setting not yet in the environment) the first allocation
// starts its scavenger thread, which then wakes the process dozens of times a
// second.
TEST(Startup, TheEnginesLibrariesStartNoThreadWhileLoading) {
  EXPECT_EQ(threads_after_loading, 1);
}

TEST(StartupDeathTest, ContextThatCannotBeBuiltEndsWithStatus101) {
  const app::ContextBuilder failing = [](config::EmbeddedAssetTable) {
    return config::ContextResult{std::nullopt, "the version does not parse"};
  };
  EXPECT_EXIT(app::run_with(failing), ::testing::ExitedWithCode(101),
              "creating the generated context panicked during creation: the version does not parse");
}

TEST(StartupDeathTest, ContextBuilderThatThrowsEndsWithStatus101) {
  const app::ContextBuilder throwing = [](config::EmbeddedAssetTable) -> config::ContextResult {
    throw std::runtime_error("out of memory");
  };
  EXPECT_EXIT(app::run_with(throwing), ::testing::ExitedWithCode(101),
              "creating the generated context panicked during creation: out of memory");
}

TEST(Startup, ContextIsBuiltOnItsOwnThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  const auto caller = pthread_self();
  const app::ContextBuilder probing = [&](config::EmbeddedAssetTable assets) {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    other_thread = !pthread_equal(pthread_self(), caller);
    return config::build_application_context(std::move(assets));
  };
  auto context = app::build_context_on_thread(probing, config::EmbeddedAssetTable({}, {}, {}));
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_EQ(context.config.windows.size(), 3u);
}

}  // namespace
