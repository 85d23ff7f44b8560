// The token store where no Secret Service answers: the 0600 file.
#include "token_store_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace shell {
namespace {

namespace fs = std::filesystem;

// No session bus at all: the store must fall back, not hang or fail.
class NoSecretService : public ::testing::Environment {
public:
    // The address replaces an inherited session bus with a socket path that does not exist, so
    // connecting fails.
    void SetUp() override {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarnwick-test-bus", 1);
        ::unsetenv("DISPLAY");
    }
};
// The initialiser registers the environment before main() runs the tests; GoogleTest takes
// ownership of the object, and the variable just gives the call a place to run.
const auto* const no_secret_service = ::testing::AddGlobalTestEnvironment(new NoSecretService);

// lstat() does not follow links, so a link would show its own mode. The mask drops the file type
// and keeps the permission, set-id and sticky bits.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class TokenStoreFileTest : public ::testing::Test {
protected:
    TokenStoreFileTest() {
        // mkdtemp() replaces the X's in place, so it needs a writable string.
        std::string pattern = (fs::temp_directory_path() / "token-store-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        // Just a path: the folder is not created here, so a store starts without it.
        app_data_ = root_ / "com.tarnwick.companion";
    }
    // Runs after the test body, whose local stores are destroyed by then.
    ~TokenStoreFileTest() override { fs::remove_all(root_); }
    fs::path root_;
    fs::path app_data_;
};

// The inner block destroys the first store before a second one opens the same folder, which stands
// for a restart.
TEST_F(TokenStoreFileTest, KeepsTheTokenInA0600FileOfA0700FolderAcrossRestarts) {
    {
        TokenStore store(app_data_);
        const auto empty = test::get(store);
        // A missing token is a successful answer with no value, not an error.
        ASSERT_TRUE(empty.ok) << empty.error;
        EXPECT_FALSE(empty.token.has_value());
        ASSERT_TRUE(test::set(store, "first-token").ok);
        EXPECT_EQ(store.backend(), TokenBackend::file);
        EXPECT_EQ(mode_of(store.fallback_file()), 0600);
        EXPECT_EQ(mode_of(store.fallback_file().parent_path()), 0700);
        ASSERT_TRUE(test::set(store, "second-token").ok);
        EXPECT_EQ(test::get(store).token, "second-token");
    }
    TokenStore restarted(app_data_);
    EXPECT_EQ(test::get(restarted).token, "second-token");
    ASSERT_TRUE(test::remove(restarted).ok);
    EXPECT_FALSE(test::get(restarted).token.has_value());
    EXPECT_FALSE(fs::exists(restarted.fallback_file()));
    EXPECT_TRUE(test::remove(restarted).ok);  // nothing to delete is no failure

    // Only the token file is left behind: no temporary files.
    ASSERT_TRUE(test::set(restarted, "x").ok);
    std::vector<fs::path> entries(fs::directory_iterator(restarted.fallback_file().parent_path()), {});
    // The whole listing is compared, so an extra file of whatever name fails the test.
    EXPECT_EQ(entries, std::vector<fs::path>{restarted.fallback_file()});
}

TEST_F(TokenStoreFileTest, OperationsRunInCallOrderFromAnyThread) {
    TokenStore store(app_data_);
    std::vector<std::future<TokenStoreResult>> answers;
    // Issues 20 sets without waiting for answers. If an earlier one ran after the last, the read
    // below would not give token-19.
    for (int i = 0; i < 20; ++i) {
        // Shared ownership makes the callback copyable and keeps the promise alive until it is
        // called.
        auto promise = std::make_shared<std::promise<TokenStoreResult>>();
        answers.push_back(promise->get_future());
        store.set("token-" + std::to_string(i), [promise](TokenStoreResult r) { promise->set_value(r); });
    }
    for (auto& answer : answers) EXPECT_TRUE(answer.get().ok);
    EXPECT_EQ(test::get(store).token, "token-19");
}

// Both outcomes are successes; the token in the answer tells them apart. It holds the stored token
// when that differs from the argument, and is empty after a delete.
TEST_F(TokenStoreFileTest, ConditionalDeleteKeepsATokenStoredSinceTheRequestLeft) {
    TokenStore store(app_data_);
    ASSERT_TRUE(test::set(store, "newer").ok);
    const auto kept = test::remove_if_current(store, "older");
    ASSERT_TRUE(kept.ok) << kept.error;
    EXPECT_EQ(kept.token, "newer");
    EXPECT_EQ(test::get(store).token, "newer");

    const auto deleted = test::remove_if_current(store, "newer");
    ASSERT_TRUE(deleted.ok) << deleted.error;
    EXPECT_FALSE(deleted.token.has_value());
    EXPECT_FALSE(test::get(store).token.has_value());
}

TEST_F(TokenStoreFileTest, TightensALooseFolderAndRefusesForeignShapes) {
    TokenStore store(app_data_);
    const auto folder = store.fallback_file().parent_path();
    // Created beforehand and opened up to 0755, so set() has to tighten an existing folder and not
    // just create one with the right mode.
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    ASSERT_TRUE(test::set(store, "t").ok);
    EXPECT_EQ(mode_of(folder), 0700);

    // The length 3 keeps the NUL inside the token; built from the plain literal it would be just
    // "a". The refusal must leave the stored "t" in place.
    EXPECT_FALSE(test::set(store, std::string("a\0b", 3)).ok);
    EXPECT_EQ(test::get(store).token, "t");

    // The folder replaced by a link elsewhere: refused, nothing written there.
    fs::remove_all(folder);
    const auto elsewhere = root_ / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, folder);
    const auto refused = test::set(store, "leak");
    EXPECT_FALSE(refused.ok);
    EXPECT_FALSE(refused.error.empty());
    // Checked apart from the error, since a refusal that came after writing through the link would
    // still have leaked the token.
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
}  // namespace shell
