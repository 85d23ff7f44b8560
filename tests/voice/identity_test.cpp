// The voice identity in a temporary data folder with a store of the test's
// own; two processes share the real store's private-file fallback.
#include "voice/identity/identity.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "app/secret_entries.h"
#include "fake_store.h"
#include "log_capture.hpp"
#include "test_process.h"

namespace voice {
namespace {

namespace fs = std::filesystem;

using test::FakeStore;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// What openssl itself says of a certificate file.
std::string openssl(const std::string& arguments) {
  return testing_support::run_command("openssl " + arguments + " 2>&1");
}

std::string openssl_fingerprint(const fs::path& cert) {
  std::string out = openssl("x509 -noout -fingerprint -sha1 -in '" + cert.string() + "'");
  out = out.substr(out.find('=') + 1);
  std::string hex;
  for (char c : out) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(static_cast<char>(std::tolower(c)));
  }
  return hex;
}

bool key_matches_certificate(const VoiceIdentity& identity) {
  BIO* cert_bio = BIO_new_mem_buf(identity.cert_pem.data(), static_cast<int>(identity.cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  const bool matches = cert && key && X509_check_private_key(cert, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  return matches;
}

class Identity : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& text : log.texts()) {
      EXPECT_EQ(text.find("-----BEGIN"), std::string::npos) << "logged: " << text;
      if (store.value) {
        EXPECT_EQ(text.find(*store.value), std::string::npos);
      }
    }
  }
  fs::path cert_file() const { return data / "voice" / "identity-cert.pem"; }
  VoiceIdentity load() {
    auto identity = load_or_create_identity(data, store);
    EXPECT_TRUE(identity.ok()) << (identity.ok() ? "" : identity.error());
    return identity.ok() ? identity.value() : VoiceIdentity{};
  }
  std::string failure() {
    auto identity = load_or_create_identity(data, store);
    EXPECT_FALSE(identity.ok());
    return identity.ok() ? "" : identity.error();
  }

  mumble_protocol::test::LogCapture log{"tarnwick::voice::identity"};
  testing_support::TempDir temp;
  fs::path data = fs::path(temp.path()) / "com.tarnwick.companion";
  FakeStore store;
};

TEST_F(Identity, MadeOnceKeptInTheFileAndTheStoreAndLoadedAgainUnchanged) {
  const VoiceIdentity first = load();
  EXPECT_TRUE(fs::is_directory(data / "voice"));
  EXPECT_EQ(first.cert_pem, read_file(cert_file()));
  EXPECT_EQ(first.key_pem, store.value);
  EXPECT_TRUE(first.key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_FALSE(fs::exists(data / "voice" / "identity-key.pem")) << "the key is kept in the store only";
  EXPECT_EQ(first.fingerprint, openssl_fingerprint(cert_file()));
  EXPECT_EQ(first.fingerprint.size(), 40u);
  EXPECT_TRUE(std::all_of(first.fingerprint.begin(), first.fingerprint.end(),
                          [](char c) { return std::string_view("0123456789abcdef").find(c) != std::string_view::npos; }));
  EXPECT_TRUE(key_matches_certificate(first));

  const std::string text = openssl("x509 -noout -text -in '" + cert_file().string() + "'");
  for (const std::string part : {"Version: 3 (0x2)", "ASN1 OID: prime256v1", "NIST CURVE: P-256",
                                 "Signature Algorithm: ecdsa-with-SHA256", "Not Before: Jan  1 00:00:00 1975 GMT",
                                 "Not After : Jan  1 00:00:00 4096 GMT", "DNS:Tarnwick Companion Voice",
                                 "Subject: CN = Tarnwick Companion voice identity",
                                 "Issuer: CN = Tarnwick Companion voice identity"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " not in:\n" << text;
  }

  const VoiceIdentity again = load();
  EXPECT_EQ(again.cert_pem, first.cert_pem);
  EXPECT_EQ(again.key_pem, first.key_pem);
  EXPECT_EQ(again.fingerprint, first.fingerprint);
  EXPECT_EQ(store.sets, 1) << "nothing new was made";
}

TEST_F(Identity, SerialsAreRandomAndPositive) {
  const VoiceIdentity first = load();
  const std::string serial = openssl("x509 -noout -serial -in '" + cert_file().string() + "'");
  fs::remove(cert_file());
  load();
  const std::string other = openssl("x509 -noout -serial -in '" + cert_file().string() + "'");
  EXPECT_NE(serial, other);
  // Positive: the DER integer needs no leading 0xFF, i.e. its top bit is clear.
  EXPECT_EQ(serial.find("serial=-"), std::string::npos) << serial;
}

TEST_F(Identity, WhatIsOnDiskDecides) {
  // An empty certificate with a key fails every time and is left as it is.
  fs::create_directories(data / "voice");
  write_file(cert_file(), "");
  store.value = "-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----\n";
  EXPECT_EQ(failure(), "Voice identity certificate is empty");
  EXPECT_EQ(failure(), "Voice identity certificate is empty");
  EXPECT_EQ(read_file(cert_file()), "");
  EXPECT_EQ(store.sets, 0);

  // A certificate without a key anywhere: a new pair, a new fingerprint.
  store.value.reset();
  const VoiceIdentity made = load();
  store.value.reset();
  const VoiceIdentity remade = load();
  EXPECT_NE(remade.fingerprint, made.fingerprint);
  EXPECT_EQ(store.sets, 2);

  // A legacy key file and no key in the store: both are read, nothing is made or moved.
  store.value.reset();
  write_file(data / "voice" / "identity-key.pem", made.key_pem);
  write_file(cert_file(), made.cert_pem);
  const VoiceIdentity legacy = load();
  EXPECT_EQ(legacy.key_pem, made.key_pem);
  EXPECT_EQ(legacy.fingerprint, made.fingerprint);
  EXPECT_EQ(store.sets, 2);
  EXPECT_FALSE(store.value.has_value());
  EXPECT_EQ(read_file(data / "voice" / "identity-key.pem"), made.key_pem);
}

TEST_F(Identity, TheFingerprintIsTheFirstCertificatesAndTheFileIsKeptWhole) {
  const VoiceIdentity made = load();
  const std::string text = made.key_pem + "some words between\n" + made.cert_pem;
  write_file(cert_file(), text);
  const VoiceIdentity read = load();
  EXPECT_EQ(read.cert_pem, text);
  EXPECT_EQ(read.fingerprint, made.fingerprint);

  const std::string damaged = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n" + made.cert_pem;
  write_file(cert_file(), damaged);
  const std::string error = failure();
  EXPECT_NE(error.find("PEM"), std::string::npos) << error;
  EXPECT_NE(error, "Voice identity certificate is empty");
}

TEST_F(Identity, FailuresOfTheStoreAndTheFolderAreItsTexts) {
  store.failure = "cannot read Tarnwick Companion voice identity key from the Secret Service: locked";
  EXPECT_EQ(failure(), store.failure);
  store.failure.clear();
  data = data.parent_path() / "another";
  fs::create_directories(data);
  write_file(data / "voice", "a file where the folder belongs");
  EXPECT_NE(failure().find(data / "voice"), std::string::npos);
}

TEST_F(Identity, ThreadsCreatingAtOnceLeaveOneIdentity) {
  std::vector<VoiceIdentity> made(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < made.size(); ++i) {
    threads.emplace_back([&, i] { made[i] = load_or_create_identity(data, store).value(); });
  }
  for (auto& thread : threads) thread.join();
  for (const VoiceIdentity& identity : made) {
    EXPECT_EQ(identity.fingerprint, made.front().fingerprint);
    EXPECT_EQ(identity.key_pem, made.front().key_pem);
  }
  EXPECT_EQ(store.sets, 1);
  EXPECT_TRUE(key_matches_certificate(load()));
}

TEST_F(Identity, ProcessesCreatingAtOnceThroughThePrivateFileLeaveOneIdentity) {
  // Both children wait on this pipe, then start together.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char byte = 0;
      if (::read(go[0], &byte, 1) != 1) ::_exit(3);
      // No Secret Service here: the store falls back to its private file.
      ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarnwick-test-bus", 1);
      platform::SystemSecretStore system_store(app::voice_identity_key_entry, data);
      ::_exit(load_or_create_identity(data, system_store).ok() ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ASSERT_EQ(::write(go[1], "gg", 2), 2);
  ::close(go[1]);
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarnwick-test-bus", 1);
  platform::SystemSecretStore system_store(app::voice_identity_key_entry, data);
  const auto identity = load_or_create_identity(data, system_store);
  ASSERT_TRUE(identity.ok()) << identity.error();
  EXPECT_EQ(system_store.backend(), platform::SecretBackend::file);
  EXPECT_TRUE(key_matches_certificate(identity.value()));
  EXPECT_EQ(identity.value().fingerprint, openssl_fingerprint(cert_file()));
  // No temporary certificate left behind.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(data / "voice")) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".identity.lock", "identity-cert.pem"}));
}

}  // namespace
}  // namespace voice
