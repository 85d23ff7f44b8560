#pragma once
// The companion's entries in the protected per-user store. Their names never
// change: a changed name would lose what users have stored.

#include "platform/secret_store.h"

namespace app {

// The bearer token of the pages' tokenStore.
inline const platform::SecretEntry bearer_token_entry{
    "com.tarnwick.companion.BearerToken", "tarnwick.companion.token.v1", "Tarnwick Companion bearer token"};

// The private key of the voice identity.
inline const platform::SecretEntry voice_identity_key_entry{"com.tarnwick.companion.VoiceIdentityKey",
                                                            "tarnwick.companion.voice-identity-key.v1",
                                                            "Tarnwick Companion voice identity key"};

}  // namespace app
