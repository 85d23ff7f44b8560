// The token store where no Secret Service answers: the 0600 file.
#include "secret_store_support.h"

#include "app/secret_entries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

// No session bus at all: the store must fall back, not hang or fail.
class NoSecretService : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarnwick-test-bus", 1);
        ::unsetenv("DISPLAY");
    }
};
const auto* const no_secret_service = ::testing::AddGlobalTestEnvironment(new NoSecretService);

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class SecretStoreFileTest : public ::testing::Test {
protected:
    SecretStoreFileTest() {
        std::string pattern = (fs::temp_directory_path() / "token-store-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        app_data_ = root_ / "com.tarnwick.companion";
    }
    ~SecretStoreFileTest() override { fs::remove_all(root_); }
    fs::path root_;
    fs::path app_data_;
};

TEST_F(SecretStoreFileTest, KeepsTheTokenInA0600FileOfA0700FolderAcrossRestarts) {
    {
        SerialSecretStore store(app::bearer_token_entry, app_data_);
        const auto empty = test::get(store);
        ASSERT_TRUE(empty.ok) << empty.error;
        EXPECT_FALSE(empty.value.has_value());
        ASSERT_TRUE(test::set(store, "first-token").ok);
        EXPECT_EQ(store.backend(), SecretBackend::file);
        EXPECT_EQ(mode_of(store.fallback_file()), 0600);
        EXPECT_EQ(mode_of(store.fallback_file().parent_path()), 0700);
        ASSERT_TRUE(test::set(store, "second-token").ok);
        EXPECT_EQ(test::get(store).value, "second-token");
    }
    SerialSecretStore restarted(app::bearer_token_entry, app_data_);
    EXPECT_EQ(test::get(restarted).value, "second-token");
    ASSERT_TRUE(test::remove(restarted).ok);
    EXPECT_FALSE(test::get(restarted).value.has_value());
    EXPECT_FALSE(fs::exists(restarted.fallback_file()));
    EXPECT_TRUE(test::remove(restarted).ok);  // nothing to delete is no failure

    // Only the token file is left behind: no temporary files.
    ASSERT_TRUE(test::set(restarted, "x").ok);
    std::vector<fs::path> entries(fs::directory_iterator(restarted.fallback_file().parent_path()), {});
    EXPECT_EQ(entries, std::vector<fs::path>{restarted.fallback_file()});
}

TEST_F(SecretStoreFileTest, OperationsRunInCallOrderFromAnyThread) {
    SerialSecretStore store(app::bearer_token_entry, app_data_);
    std::vector<std::future<SecretResult>> answers;
    for (int i = 0; i < 20; ++i) {
        auto promise = std::make_shared<std::promise<SecretResult>>();
        answers.push_back(promise->get_future());
        store.set("token-" + std::to_string(i), [promise](SecretResult r) { promise->set_value(r); });
    }
    for (auto& answer : answers) EXPECT_TRUE(answer.get().ok);
    EXPECT_EQ(test::get(store).value, "token-19");
}

TEST_F(SecretStoreFileTest, ConditionalDeleteKeepsATokenStoredSinceTheRequestLeft) {
    SerialSecretStore store(app::bearer_token_entry, app_data_);
    ASSERT_TRUE(test::set(store, "newer").ok);
    const auto kept = test::remove_if_current(store, "older");
    ASSERT_TRUE(kept.ok) << kept.error;
    EXPECT_EQ(kept.value, "newer");
    EXPECT_EQ(test::get(store).value, "newer");

    const auto deleted = test::remove_if_current(store, "newer");
    ASSERT_TRUE(deleted.ok) << deleted.error;
    EXPECT_FALSE(deleted.value.has_value());
    EXPECT_FALSE(test::get(store).value.has_value());
}

// Once read or written, a secret that passes the check is answered from
// memory: another writer (which the program does not have) goes unseen.
// Anything else is read from the store each time: a secret failing the
// check, no secret, a failed read.
TEST_F(SecretStoreFileTest, AUsableTokenIsHeldInMemoryAndNothingElseIs) {
    SerialSecretStore store(app::bearer_token_entry, app_data_,
                            [](const std::string& token) { return token.starts_with("good"); });
    SystemSecretStore outside(app::bearer_token_entry, app_data_);
    const auto read = [&] { return test::get(store); };

    ASSERT_TRUE(outside.set("good-1").ok);
    EXPECT_EQ(read().value, "good-1");
    ASSERT_TRUE(outside.set("good-2").ok);
    EXPECT_EQ(read().value, "good-1") << "answered from memory";
    ASSERT_TRUE(test::set(store, "good-3").ok);
    EXPECT_EQ(read().value, "good-3");
    EXPECT_EQ(outside.get().value, "good-3") << "a write still reaches the store";
    EXPECT_EQ(test::remove_if_current(store, "good-2").value, "good-3");
    EXPECT_EQ(outside.get().value, "good-3");

    // After a delete nothing is held: absence is not remembered.
    ASSERT_TRUE(test::remove(store).ok);
    EXPECT_FALSE(read().value.has_value());
    ASSERT_TRUE(outside.set("good-4").ok);
    EXPECT_EQ(read().value, "good-4");
    EXPECT_FALSE(test::remove_if_current(store, "good-4").value.has_value());
    EXPECT_FALSE(outside.get().value.has_value());

    // A token that fails the check is read afresh each time.
    ASSERT_TRUE(outside.set("bad-1").ok);
    EXPECT_EQ(read().value, "bad-1");
    ASSERT_TRUE(outside.set("bad-2").ok);
    EXPECT_EQ(read().value, "bad-2");

    // A failed read is not held either: once the file reads again, its token is answered.
    ASSERT_TRUE(outside.remove().ok);
    fs::create_directory(store.fallback_file());
    EXPECT_FALSE(read().ok);
    fs::remove(store.fallback_file());
    ASSERT_TRUE(outside.set("good-5").ok);
    EXPECT_EQ(read().value, "good-5");

    // A failed write leaves nothing held.
    EXPECT_FALSE(test::set(store, std::string("good\0x", 6)).ok);
    ASSERT_TRUE(outside.set("good-6").ok);
    EXPECT_EQ(read().value, "good-6");
}

TEST_F(SecretStoreFileTest, TightensALooseFolderAndRefusesForeignShapes) {
    SerialSecretStore store(app::bearer_token_entry, app_data_);
    const auto folder = store.fallback_file().parent_path();
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    ASSERT_TRUE(test::set(store, "t").ok);
    EXPECT_EQ(mode_of(folder), 0700);

    EXPECT_FALSE(test::set(store, std::string("a\0b", 3)).ok);
    EXPECT_EQ(test::get(store).value, "t");

    // The folder replaced by a link elsewhere: refused, nothing written there.
    fs::remove_all(folder);
    const auto elsewhere = root_ / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, folder);
    const auto refused = test::set(store, "leak");
    EXPECT_FALSE(refused.ok);
    EXPECT_FALSE(refused.error.empty());
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(SecretStoreFileTest, ATokenFileOfEarlierVersionsIsStillReadAndEntriesStayApart) {
    // Where the page bridge kept the token before the store was shared.
    const fs::path earlier = app_data_ / "secrets" / "tarnwick.companion.token.v1";
    fs::create_directories(earlier.parent_path());
    ::chmod(earlier.parent_path().c_str(), 0700);
    std::ofstream(earlier) << "token-of-an-earlier-run";
    ::chmod(earlier.c_str(), 0600);

    SystemSecretStore token(app::bearer_token_entry, app_data_);
    SystemSecretStore key(app::voice_identity_key_entry, app_data_);
    EXPECT_EQ(token.fallback_file(), earlier);
    EXPECT_EQ(token.get().value, "token-of-an-earlier-run");
    EXPECT_FALSE(key.get().value.has_value());

    ASSERT_TRUE(key.set("-----BEGIN PRIVATE KEY-----").ok);
    EXPECT_EQ(token.get().value, "token-of-an-earlier-run");
    EXPECT_EQ(key.get().value, "-----BEGIN PRIVATE KEY-----");
    EXPECT_EQ(mode_of(key.fallback_file()), 0600);
    ASSERT_TRUE(token.remove().ok);
    EXPECT_EQ(key.get().value, "-----BEGIN PRIVATE KEY-----");
}

}  // namespace
}  // namespace platform
