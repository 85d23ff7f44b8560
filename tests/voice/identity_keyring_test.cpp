// The voice identity's key in a real Secret Service (run under
// with-secret-service), beside the bearer token.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/secret_entries.h"
#include "test_process.h"
#include "voice/identity/identity.h"

namespace voice {
namespace {

namespace fs = std::filesystem;

TEST(IdentityInTheSecretService, TheKeyGoesToTheServiceAndTheTokenStaysApart) {
  testing_support::TempDir temp;
  const fs::path data = temp.path();
  platform::SystemSecretStore token(app::bearer_token_entry, data);
  ASSERT_TRUE(token.set("a-bearer-token").ok);

  platform::SystemSecretStore key_store(app::voice_identity_key_entry, data);
  ASSERT_TRUE(key_store.remove().ok);
  const auto made = load_or_create_identity(data, key_store);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(key_store.backend(), platform::SecretBackend::secret_service);
  EXPECT_FALSE(fs::exists(key_store.fallback_file()));
  EXPECT_EQ(key_store.get().value, made.value().key_pem);

  platform::SystemSecretStore restarted(app::voice_identity_key_entry, data);
  const auto again = load_or_create_identity(data, restarted);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.value().fingerprint, made.value().fingerprint);
  EXPECT_EQ(again.value().key_pem, made.value().key_pem);
  EXPECT_EQ(token.get().value, "a-bearer-token");
  ASSERT_TRUE(restarted.remove().ok);
  ASSERT_TRUE(token.remove().ok);
}

}  // namespace
}  // namespace voice
