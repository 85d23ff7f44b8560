/*
 * Keeps one certificate and private key for the user and hands them out as PEM together with the
 * certificate's fingerprint. Loading holds a lock from before its first look at the key store
 * until it returns, so that looking and creating form one step. When either half is missing a
 * fresh pair is made, the certificate file written first and the key stored second, and both then
 * take the path of a stored identity. Failures travel as texts, drawn from OpenSSL's error queue,
 * errno or the key store.
 */
#include "voice/identity/identity.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "platform/atomic_file.h"
#include "platform/utf_text.h"
#include "voice/voice_log.h"

namespace voice {
namespace {

namespace fs = std::filesystem;

// An flock belongs to the opened file, not to its name, so it sits on a file of its own that
// nothing here replaces, unlike the certificate.
constexpr std::string_view lock_file = ".identity.lock";
// Both bounds are in the form with a four-digit year. The X509 setter used below shortens this one
// to UTCTime, as its year lies before 2050, and keeps the other as GeneralizedTime, which is what
// X.509 demands.
constexpr const char* not_before = "19750101000000Z";
constexpr const char* not_after = "40960101000000Z";

// Makes a deleter of an OpenSSL free function, so the handles below are released on every early
// return. The function must return void: BIO_free_all fits, BIO_free with its int does not.
template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* value) const { Free(value); }
};
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Number = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;

// The text of OpenSSL's latest error, or `fallback` when it left none.
std::string openssl_error(std::string_view fallback) {
  // The queue belongs to the thread and outlives the failing call, so it is emptied here;
  // otherwise a later failure could report this one's text.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

// Call it right after the failing call, since errno is read only here.
std::string errno_text(std::string_view what, const fs::path& path) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

// Copies the bytes out, because the BIO keeps owning its buffer. The length is passed along since
// that buffer has no terminating zero.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// An empty file is not a read error: inserting no characters sets the fail bit of `content`, while
// the check looks at `file`.
Result<std::string> read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return ErrorText{errno_text("cannot read", path)};
  std::ostringstream content;
  content << file.rdbuf();
  if (file.bad()) return ErrorText{errno_text("cannot read", path)};
  std::string text = std::move(content).str();
  if (!platform::is_valid_utf8(text)) return ErrorText{path.string() + " does not hold text"};
  return text;
}

struct NewIdentity {
  std::string cert_pem;
  std::string key_pem;
};

// The steps are chained through `ok`: after the first failure the later ones are skipped, and the
// error text comes from what OpenSSL queued. The queue is cleared first so that an older error
// cannot be taken for this one.
Result<NewIdentity> generate_identity() {
  ERR_clear_error();
  Key key(EVP_EC_gen("P-256"));
  if (!key) return ErrorText{openssl_error("cannot generate the voice identity key")};

  Certificate cert(X509_new());
  Number serial(BN_new());
  // Extensions exist only in version 3 certificates, so the alternative name added below depends
  // on this version.
  bool ok = cert && serial && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            // A random positive 127-bit serial with its top bit set: never 0.
            BN_rand(serial.get(), 127, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
            ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), not_before) == 1 &&
            ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), not_after) == 1;
  if (ok) {
    // This is the certificate's own name object, so the entry lands in the certificate and nothing
    // needs freeing. The issuer is set to a copy of it, which must wait until the entry is in, or
    // the issuer would be empty.
    X509_NAME* name = X509_get_subject_name(cert.get());
    // The -1 passed below lets OpenSSL find the length by the terminating zero, which a
    // string_view does not promise and this copy has.
    const std::string common_name(identity_common_name);
    ok = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1 &&
         X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1;
  }
  if (ok) {
    // Raw pointers with changing owners: each is freed below unless another object has taken it
    // over, in which case it is set to null first.
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    GENERAL_NAME* dns = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    ok = names && dns && text &&
         ASN1_STRING_set(text, identity_dns_name.data(), static_cast<int>(identity_dns_name.size())) == 1;
    if (ok) {
      // The set0 call hands `text` to `dns`, and a successful push hands `dns` to `names`. After a
      // failed push `dns` is still ours and is freed on its own.
      GENERAL_NAME_set0_value(dns, GEN_DNS, text);
      text = nullptr;
      ok = sk_GENERAL_NAME_push(names, dns) > 0;
      if (ok) dns = nullptr;
    }
    // The add1 call encodes the names into the certificate, so `names` stays ours to free. The 0
    // marks the extension as not critical.
    ok = ok && X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
    ASN1_IA5STRING_free(text);
    GENERAL_NAME_free(dns);
    GENERAL_NAMES_free(names);
  }
  // Comes last because the signature covers every field set above. Success is the signature's
  // size, hence the test for more than 0.
  ok = ok && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return ErrorText{openssl_error("cannot build the voice identity certificate")};

  Bio cert_out(BIO_new(BIO_s_mem()));
  Bio key_out(BIO_new(BIO_s_mem()));
  if (!cert_out || !key_out || PEM_write_bio_X509(cert_out.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return ErrorText{openssl_error("cannot write the voice identity as PEM")};
  }
  return NewIdentity{bio_text(cert_out.get()), bio_text(key_out.get())};
}

// Held while an identity is looked at or made: a mutex for the threads of
// this process, an flock on a file of the voice folder for other processes.
class IdentityLock {
 public:
  // The constructor takes the mutex, then the flock follows. The object lives on the heap because
  // a lock_guard cannot be moved, and an early return lets the destructor undo whatever was
  // already taken.
  static Result<std::unique_ptr<IdentityLock>> take(const fs::path& folder) {
    auto lock = std::unique_ptr<IdentityLock>(new IdentityLock());
    const fs::path path = folder / lock_file;
    // O_NOFOLLOW refuses a symbolic link under this name. O_CLOEXEC keeps a started program from
    // inheriting the descriptor, and with it the flock.
    lock->fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock->fd_ < 0) return ErrorText{errno_text("cannot open", path)};
    int result = 0;
    do {
      // Blocks until the other holder lets go. A signal can cut the wait short with EINTR, which
      // is no failure, so it waits again.
      result = ::flock(lock->fd_, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return ErrorText{errno_text("cannot lock", path)};
    return lock;
  }
  ~IdentityLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the flock
  }

 private:
  IdentityLock() : in_process_(process_mutex()) {}
  // The mutex is not recursive: a thread that holds an IdentityLock must not take another.
  static std::mutex& process_mutex() {
    static std::mutex mutex;
    return mutex;
  }
  // Unlocked only after the destructor's body has closed the file, so the flock is gone before the
  // next thread gets in.
  std::lock_guard<std::mutex> in_process_;
  int fd_ = -1;
};

}  // namespace

// Walks the PEM sections in order, passing over others such as a key, and hashes the decoded bytes
// of the first certificate without parsing them.
Result<std::string> certificate_fingerprint(std::string_view pem) {
  ERR_clear_error();
  Bio input(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!input) return ErrorText{openssl_error("cannot read the voice identity certificate")};
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(input.get(), &name, &header, &data, &length) != 1) {
      const unsigned long code = ERR_peek_last_error();
      // Running out of input also shows up as a failed read; this reason tells it apart from a
      // malformed section.
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return ErrorText{"Voice identity certificate is empty"};
      }
      return ErrorText{openssl_error("cannot read the voice identity certificate")};
    }
    const bool certificate = std::strcmp(name, PEM_STRING_X509) == 0;
    std::string fingerprint;
    if (certificate) {
      std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
      unsigned int size = 0;
      EVP_Digest(data, static_cast<std::size_t>(length), digest.data(), &size, EVP_sha1(), nullptr);
      constexpr char digits[] = "0123456789abcdef";
      for (unsigned int i = 0; i < size; ++i) {
        // High half first: the byte 0xA3 becomes "a3", and SHA-1's 20 bytes become 40 digits.
        fingerprint.push_back(digits[digest[i] >> 4]);
        fingerprint.push_back(digits[digest[i] & 0x0F]);
      }
    }
    // The reader allocates all three anew for each section, so they are freed on every round,
    // whether the loop goes on or returns.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (certificate) return fingerprint;
  }
}

Result<VoiceIdentity> load_or_create_identity(const fs::path& app_data_dir, platform::SecretStore& key_store) {
  const fs::path folder = app_data_dir / identity_folder;
  std::error_code error;
  // Has to come before the lock, whose file lies in this folder. A folder that already exists is
  // no error.
  fs::create_directories(folder, error);
  if (error) return ErrorText{"cannot create " + folder.string() + ": " + error.message()};
  auto lock = IdentityLock::take(folder);
  if (!lock.ok()) return ErrorText{lock.error()};

  const fs::path cert_path = folder / identity_cert_file;
  const fs::path legacy_key_path = folder / legacy_identity_key_file;
  platform::SecretResult stored = key_store.get();
  // A store that fails is not a store without a key: treating it so would replace an identity that
  // may still exist.
  if (!stored.ok) return ErrorText{stored.error};
  const bool has_key = stored.value.has_value() || fs::exists(legacy_key_path, error);
  // One missing half replaces both, since a certificate is of use only with its own key. With a
  // stored key but no certificate file, for example, a new key is made as well.
  if (!fs::exists(cert_path, error) || !has_key) {
    log::identity().info("creating a new voice identity");
    auto created = generate_identity();
    if (!created.ok()) return ErrorText{created.error()};
    // Written whole or not at all: a reader never sees half a certificate.
    if (auto failed = platform::replace_file(cert_path, created.value().cert_pem, 0644, cert_path.string());
        !failed.empty()) {
      return ErrorText{failed};
    }
    const platform::SecretResult put = key_store.set(created.value().key_pem);
    if (!put.ok) return ErrorText{put.error};
    // Read back below like a stored identity.
    stored = key_store.get();
    if (!stored.ok) return ErrorText{stored.error};
  }

  auto cert_pem = read_text(cert_path);
  if (!cert_pem.ok()) return ErrorText{cert_pem.error()};
  std::string key_pem;
  // The store goes before the legacy file, so a key just created is used even while an old key
  // file still lies in the folder.
  if (stored.value) {
    key_pem = std::move(*stored.value);
  } else {
    auto legacy = read_text(legacy_key_path);
    if (!legacy.ok()) return ErrorText{legacy.error()};
    key_pem = std::move(legacy).value();
  }
  // Worked out from the text just read and kept nowhere, so it always belongs to the certificate
  // returned with it.
  auto fingerprint = certificate_fingerprint(cert_pem.value());
  if (!fingerprint.ok()) return ErrorText{fingerprint.error()};
  return VoiceIdentity{std::move(cert_pem).value(), std::move(key_pem), std::move(fingerprint).value()};
}

}  // namespace voice
