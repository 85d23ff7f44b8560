// The token store against a real Secret Service (run under with-secret-service).
#include "token_store_support.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <filesystem>
#include <fstream>

namespace shell {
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
    // A failed lookup and an absent item both give no value, but the failed one also fails the
    // test, so it cannot pass for an empty service.
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return std::nullopt;
    }
    if (!secret) return std::nullopt;
    std::string token(secret);
    // The secret is libsecret's memory and is released with its own function, after the copy
    // above.
    secret_password_free(secret);
    return token;
}

class TokenStoreKeyringTest : public ::testing::Test {
protected:
    // The new folder serves directly as the app data folder. It isolates the fallback file but not
    // the service, which keeps its items under a fixed key.
    TokenStoreKeyringTest() {
        std::string pattern = (fs::temp_directory_path() / "token-keyring-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
    }
    ~TokenStoreKeyringTest() override { fs::remove_all(root_); }
    fs::path root_;
};

TEST_F(TokenStoreKeyringTest, StoresInTheSecretServiceAndNotOnDisk) {
    {
        TokenStore store(root_);
        // Clears a token that an earlier test or run may have left in the service, which a new
        // folder does not do.
        ASSERT_TRUE(test::remove(store).ok);
        const auto stored = test::set(store, "keyring-token");
        ASSERT_TRUE(stored.ok) << stored.error;
        EXPECT_EQ(store.backend(), TokenBackend::secret_service);
        EXPECT_FALSE(fs::exists(store.fallback_file()));
        EXPECT_EQ(service_token(), "keyring-token");
    }
    // A second store on the same folder reads what the first left in the service; the fallback
    // file was shown above not to exist.
    TokenStore restarted(root_);
    EXPECT_EQ(test::get(restarted).token, "keyring-token");
    ASSERT_TRUE(test::remove(restarted).ok);
    EXPECT_FALSE(service_token().has_value());
    EXPECT_FALSE(test::get(restarted).token.has_value());
}

TEST_F(TokenStoreKeyringTest, ATokenLeftInTheFallbackFileMovesIntoTheService) {
    TokenStore store(root_);
    ASSERT_TRUE(test::remove(store).ok);
    fs::create_directories(store.fallback_file().parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the store reads it.
    std::ofstream(store.fallback_file()) << "from-file";

    // The read itself performs the move: it returns the file's token, and afterwards the service
    // holds it and the file is gone.
    const auto found = test::get(store);
    ASSERT_TRUE(found.ok) << found.error;
    EXPECT_EQ(found.token, "from-file");
    EXPECT_EQ(service_token(), "from-file");
    EXPECT_FALSE(fs::exists(store.fallback_file()));
    // Leaves the service without the token for whatever runs next.
    ASSERT_TRUE(test::remove(store).ok);
}

}  // namespace
}  // namespace shell
