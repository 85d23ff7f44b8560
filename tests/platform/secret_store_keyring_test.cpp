// The token store against a real Secret Service (run under with-secret-service).
#include "secret_store_support.h"

#include "app/secret_entries.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

namespace platform {
namespace {

namespace fs = std::filesystem;

// What the Secret Service itself holds under an entry's key, read without
// the store's schema name so that only the attribute decides.
std::optional<std::string> service_secret(const SecretEntry& entry) {
    SecretSchema schema{};
    schema.name = entry.schema.c_str();
    schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    schema.attributes[0] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(&schema, nullptr, &error, "key", entry.key.c_str(), nullptr);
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

std::optional<std::string> service_token() { return service_secret(app::bearer_token_entry); }

SecretService* service() {
    GError* error = nullptr;
    SecretService* found = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
    return found;
}

// Points the alias "default" at the login keyring, or at nothing: a keyring
// daemon without a default keyring asks the user to make one when a secret is
// stored, and here no prompt can be shown (no display), as if the user said no.
void set_default_keyring(bool present) {
    SecretService* keyring = service();
    GList* collections = secret_service_get_collections(keyring);
    SecretCollection* login = nullptr;
    for (GList* at = collections; at != nullptr && present; at = at->next) {
        const std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(at->data));
        if (path == "/org/freedesktop/secrets/collection/login") login = SECRET_COLLECTION(at->data);
    }
    if (present && login == nullptr) ADD_FAILURE() << "no login keyring";
    GError* error = nullptr;
    secret_service_set_alias_sync(keyring, "default", login, nullptr, &error);
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
    g_list_free_full(collections, g_object_unref);
    g_object_unref(keyring);
}

unsigned mode_of(const fs::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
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

TEST_F(SecretStoreKeyringTest, ASecretTheKeyringRefusesIsKeptInThePrivateFileUntilTheKeyringTakesIt) {
    for (const SecretEntry* entry : {&app::bearer_token_entry, &app::voice_identity_key_entry}) {
        SCOPED_TRACE(entry->label);
        set_default_keyring(false);
        {
            SystemSecretStore store(*entry, root_);
            testing::internal::CaptureStderr();
            const auto stored = store.set("issued-secret");
            const std::string log = testing::internal::GetCapturedStderr();
            ASSERT_TRUE(stored.ok) << stored.error;
            EXPECT_EQ(mode_of(store.fallback_file()), 0600u);
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
            EXPECT_NE(log.find("private file"), std::string::npos) << log;
            EXPECT_EQ(log.find("issued-secret"), std::string::npos) << log;
        }
        {
            SystemSecretStore next_start(*entry, root_);
            EXPECT_EQ(next_start.get().value, "issued-secret");
            EXPECT_TRUE(fs::exists(next_start.fallback_file())) << "the keyring still refuses";
        }
        set_default_keyring(true);
        SystemSecretStore next_start(*entry, root_);
        EXPECT_EQ(next_start.get().value, "issued-secret");
        EXPECT_FALSE(fs::exists(next_start.fallback_file()));
        EXPECT_EQ(service_secret(*entry), "issued-secret");
        ASSERT_TRUE(next_start.remove().ok);
    }
}

// Locks the keyring for good (unlocking asks for its password in a prompt,
// which cannot show here), so it stays the last case of this program.
TEST_F(SecretStoreKeyringTest, ALockedKeyringFailsTheReadKeepsItsSecretAndANewSecretGoesToTheFile) {
    SystemSecretStore before(app::bearer_token_entry, root_);
    ASSERT_TRUE(before.set("token-in-the-keyring").ok);
    SecretService* keyring = service();
    GList* collections = secret_service_get_collections(keyring);
    GError* error = nullptr;
    secret_service_lock_sync(keyring, collections, nullptr, nullptr, &error);
    g_list_free_full(collections, g_object_unref);
    g_object_unref(keyring);
    ASSERT_EQ(error, nullptr) << error->message;

    SystemSecretStore locked(app::bearer_token_entry, root_);
    for (int read = 0; read < 2; ++read) {
        const auto found = locked.get();
        EXPECT_FALSE(found.ok) << "a locked keyring is no absent secret";
        EXPECT_NE(found.error.find("locked"), std::string::npos) << found.error;
    }
    EXPECT_EQ(service_token(), std::nullopt) << "still locked";

    const auto stored = locked.set("token-issued-while-locked");
    ASSERT_TRUE(stored.ok) << stored.error;
    EXPECT_EQ(mode_of(locked.fallback_file()), 0600u);
    SystemSecretStore next_start(app::bearer_token_entry, root_);
    EXPECT_EQ(next_start.get().value, "token-issued-while-locked");
}

}  // namespace
}  // namespace platform
