// The token store against a real Secret Service (run under with-secret-service).
#include "secret_store_support.h"

#include "app/secret_entries.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <filesystem>
#include <fstream>

namespace platform {
namespace {

namespace fs = std::filesystem;

// What the Secret Service itself holds under the token's key, read without
// the store's schema name so that only the attribute decides.
std::optional<std::string> service_token() {
    SecretSchema schema{};
    schema.name = "com.tarnwick.companion.BearerToken";
    schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    schema.attributes[0] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(&schema, nullptr, &error, "key",
                                                "tarnwick.companion.token.v1", nullptr);
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return std::nullopt;
    }
    if (!secret) return std::nullopt;
    std::string token(secret);
    secret_password_free(secret);
    return token;
}

class SecretStoreKeyringTest : public ::testing::Test {
protected:
    SecretStoreKeyringTest() {
        std::string pattern = (fs::temp_directory_path() / "token-keyring-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
    }
    ~SecretStoreKeyringTest() override { fs::remove_all(root_); }
    fs::path root_;
};

TEST_F(SecretStoreKeyringTest, StoresInTheSecretServiceAndNotOnDisk) {
    {
        SerialSecretStore store(app::bearer_token_entry, root_);
        ASSERT_TRUE(test::remove(store).ok);
        const auto stored = test::set(store, "keyring-token");
        ASSERT_TRUE(stored.ok) << stored.error;
        EXPECT_EQ(store.backend(), SecretBackend::secret_service);
        EXPECT_FALSE(fs::exists(store.fallback_file()));
        EXPECT_EQ(service_token(), "keyring-token");
    }
    SerialSecretStore restarted(app::bearer_token_entry, root_);
    EXPECT_EQ(test::get(restarted).value, "keyring-token");
    ASSERT_TRUE(test::remove(restarted).ok);
    EXPECT_FALSE(service_token().has_value());
    EXPECT_FALSE(test::get(restarted).value.has_value());
}

TEST_F(SecretStoreKeyringTest, ATokenLeftInTheFallbackFileMovesIntoTheService) {
    SerialSecretStore store(app::bearer_token_entry, root_);
    ASSERT_TRUE(test::remove(store).ok);
    fs::create_directories(store.fallback_file().parent_path());
    std::ofstream(store.fallback_file()) << "from-file";

    const auto found = test::get(store);
    ASSERT_TRUE(found.ok) << found.error;
    EXPECT_EQ(found.value, "from-file");
    EXPECT_EQ(service_token(), "from-file");
    EXPECT_FALSE(fs::exists(store.fallback_file()));
    ASSERT_TRUE(test::remove(store).ok);
}

TEST_F(SecretStoreKeyringTest, ATokenStoredByEarlierVersionsIsStillReadAndEntriesStayApart) {
    // The item as the page bridge wrote it before the store was shared.
    SecretSchema earlier{};
    earlier.name = "com.tarnwick.companion.BearerToken";
    earlier.flags = SECRET_SCHEMA_NONE;
    earlier.attributes[0] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
    GError* error = nullptr;
    secret_password_store_sync(&earlier, SECRET_COLLECTION_DEFAULT, "Tarnwick Companion bearer token",
                               "token-of-an-earlier-run", nullptr, &error, "key", "tarnwick.companion.token.v1",
                               nullptr);
    ASSERT_EQ(error, nullptr) << error->message;

    SystemSecretStore token(app::bearer_token_entry, root_);
    SystemSecretStore key(app::voice_identity_key_entry, root_);
    EXPECT_EQ(token.get().value, "token-of-an-earlier-run");
    EXPECT_EQ(token.backend(), SecretBackend::secret_service);
    EXPECT_FALSE(key.get().value.has_value());
    ASSERT_TRUE(key.set("-----BEGIN PRIVATE KEY-----").ok);
    EXPECT_EQ(token.get().value, "token-of-an-earlier-run");
    EXPECT_EQ(key.get().value, "-----BEGIN PRIVATE KEY-----");
    EXPECT_FALSE(fs::exists(key.fallback_file()));
    ASSERT_TRUE(token.remove().ok);
    EXPECT_EQ(key.get().value, "-----BEGIN PRIVATE KEY-----");
    ASSERT_TRUE(key.remove().ok);
}

}  // namespace
}  // namespace platform
