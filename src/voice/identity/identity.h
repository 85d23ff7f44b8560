#pragma once

// The user's voice identity: a self-signed client certificate (ECDSA P-256)
// in "voice/identity-cert.pem" of the app data folder, its private key in
// the protected store, and the certificate's SHA-1 fingerprint, which keys
// the proximity proof. Made once, on first use, and kept for good.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/secret_store.h"
#include "voice/result.h"

namespace voice {

inline constexpr std::string_view identity_folder = "voice";
inline constexpr std::string_view identity_cert_file = "identity-cert.pem";
// A key file of earlier versions: read when the store has no key, never
// written, moved or deleted.
inline constexpr std::string_view legacy_identity_key_file = "identity-key.pem";
inline constexpr std::string_view identity_common_name = "Tarnwick Companion voice identity";
inline constexpr std::string_view identity_dns_name = "Tarnwick Companion Voice";

struct VoiceIdentity {
  std::string cert_pem;     // the whole certificate file, as read
  std::string key_pem;      // the private key (PKCS #8 PEM), as stored
  std::string fingerprint;  // SHA-1 of the first certificate's DER, 40 lowercase hex digits
};

// Loads the identity kept under `app_data_dir`, or creates it first when the
// certificate file or the key is missing. Creations in threads and processes
// are serialised by a lock file in the voice folder, so two at once leave
// one certificate with its own key. Errors are texts for the user.
Result<VoiceIdentity> load_or_create_identity(const std::filesystem::path& app_data_dir,
                                              platform::SecretStore& key_store);

// The fingerprint of the first CERTIFICATE section of `pem`: "Voice identity
// certificate is empty" without one, the PEM reader's text for a malformed
// section before it.
Result<std::string> certificate_fingerprint(std::string_view pem);

}  // namespace voice
