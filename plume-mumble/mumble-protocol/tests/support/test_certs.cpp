/*
 * Makes P-256 keys and X.509 certificates with OpenSSL and returns them as PEM text and DER bytes.
 * Every certificate built here takes the same path: new_cert fills the basic fields, issuer and
 * extensions follow, X509_sign seals them and finish exports the result. Nothing may change after
 * signing, or the signature no longer matches. The OpenSSL objects are freed inside these
 * functions, so users of the public ones hold plain strings and vectors.
 */
#include "test_certs.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace mumble_protocol::test {
namespace {

// The caller owns the key and frees it with EVP_PKEY_free.
EVP_PKEY* make_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) throw std::runtime_error("EC key generation failed");
    return key;
}

std::string pem_of_key(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // With no cipher given, the key is written unencrypted.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own memory, so the text is copied before the BIO is freed.
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
}

// Only reads the certificate and the key; both still belong to the caller.
PemPair finish(X509* cert, EVP_PKEY* key) {
    PemPair pair;
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    pair.cert_pem.assign(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    pair.key_pem = pem_of_key(key);
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, which is why OPENSSL_free
    // follows.
    const int length = i2d_X509(cert, &der);
    pair.cert_der.assign(der, der + length);
    OPENSSL_free(der);
    return pair;
}

// The value is in OpenSSL's configuration syntax, such as "critical,CA:TRUE". Some values draw on
// the certificates in the context: "hash" is computed from the subject's public key, so the key
// must be set first.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(cert, extension, -1);
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(extension);
}

X509* new_cert(EVP_PKEY* key, const std::string& common_name, long serial) {
    X509* cert = X509_new();
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Starting an hour in the past tolerates clocks that differ a little; the end lies 30 days
    // ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 30);
    X509_set_pubkey(cert, key);
    // This is the certificate's own name object, so the entry added below changes the certificate
    // directly and name is not freed.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    return cert;
}

// A server certificate for "localhost" (and 127.0.0.1) signed by `ca`.
PemPair sign_server(X509* ca, EVP_PKEY* ca_key, ServerNames names = ServerNames::localhost_and_loopback) {
    EVP_PKEY* server_key = make_key();
    X509* server = new_cert(server_key, "localhost", 2);
    // A verifier finds the signing CA by this name, so it must equal the CA's subject.
    X509_set_issuer_name(server, X509_get_subject_name(ca));
    add_extension(server, ca, NID_basic_constraints, "CA:FALSE");
    add_extension(server, ca, NID_subject_alt_name,
                  names == ServerNames::localhost_only ? "DNS:localhost" : "DNS:localhost,IP:127.0.0.1");
    add_extension(server, ca, NID_ext_key_usage, "serverAuth");
    X509_sign(server, ca_key, EVP_sha256());
    PemPair pair = finish(server, server_key);
    X509_free(server);
    EVP_PKEY_free(server_key);
    return pair;
}

}  // namespace

TestPki make_test_pki(ServerNames names) {
    EVP_PKEY* ca_key = make_key();
    X509* ca = new_cert(ca_key, "Tarnwick Test CA", 1);
    // Issuer and subject are the same, which marks the CA as a self-signed root.
    X509_set_issuer_name(ca, X509_get_subject_name(ca));
    add_extension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(ca, ca, NID_subject_key_identifier, "hash");
    X509_sign(ca, ca_key, EVP_sha256());

    TestPki pki{finish(ca, ca_key), sign_server(ca, ca_key, names)};
    X509_free(ca);
    EVP_PKEY_free(ca_key);
    return pki;
}

TestPki make_test_pki(const PemPair& ca) {
    // The BIO reads straight from the caller's string without copying it.
    BIO* cert_bio = BIO_new_mem_buf(ca.cert_pem.data(), static_cast<int>(ca.cert_pem.size()));
    X509* ca_cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO_free(cert_bio);
    BIO* key_bio = BIO_new_mem_buf(ca.key_pem.data(), static_cast<int>(ca.key_pem.size()));
    EVP_PKEY* ca_key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(key_bio);
    // Either one may have been read while the other failed. Both free functions accept null, so no
    // separate cases are needed.
    if (!ca_cert || !ca_key) {
        X509_free(ca_cert);
        EVP_PKEY_free(ca_key);
        throw std::runtime_error("the CA certificate or key cannot be read");
    }
    // The given CA is exported again, so the result has the same form as that of a generated one,
    // DER bytes included.
    TestPki pki{finish(ca_cert, ca_key), sign_server(ca_cert, ca_key)};
    X509_free(ca_cert);
    EVP_PKEY_free(ca_key);
    return pki;
}

PemPair make_self_signed(const std::string& common_name) {
    EVP_PKEY* key = make_key();
    X509* cert = new_cert(key, common_name, 7);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    // The name is repeated as a DNS entry because modern clients match host names there and not in
    // the common name.
    add_extension(cert, cert, NID_subject_alt_name, ("DNS:" + common_name).c_str());
    X509_sign(cert, key, EVP_sha256());
    PemPair pair = finish(cert, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return pair;
}

std::array<std::uint8_t, 32> sha256_of(const std::vector<std::uint8_t>& bytes) {
    std::array<std::uint8_t, 32> digest{};
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
    return digest;
}

std::string sha1_hex(const std::vector<std::uint8_t>& bytes) {
    std::array<std::uint8_t, 20> digest{};
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, EVP_sha1(), nullptr);
    std::string text;
    char pair[3];
    for (std::uint8_t byte : digest) {
        // Two digits per byte keep leading zeros, so 10 becomes "0a" and the text has 40
        // characters; the third element of pair holds the terminator.
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

}  // namespace mumble_protocol::test
