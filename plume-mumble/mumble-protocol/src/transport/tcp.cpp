/*
 * Sets up TLS for the control connection and runs the two coroutines that carry messages over it.
 * build_tls_config makes the context with trusted roots and an optional client certificate;
 * prepare_server_check then sets the rules for one stream before its handshake, and
 * server_matches_pin gives the verdict on a pinned certificate after it. The reader turns received
 * bytes into messages for the work queue, while the writer encodes queued messages onto the same
 * stream. Both tasks hold the connection by shared_ptr, so it lives until the last of them ends.
 */
#include "mumble_protocol/transport/tcp.hpp"

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <span>
#include <string_view>

#include "client_internal.hpp"

namespace mumble_protocol {
namespace {

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
// X509_free drops one reference. The OpenSSL calls below that keep a certificate take their own,
// so the smart pointer can let go after each of them.
struct X509Deleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// The text of the newest OpenSSL error, cleared afterwards.
std::string openssl_error_text(std::string_view fallback) {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    const char* reason = ERR_reason_error_string(code);
    // OpenSSL has no reason text for some codes and returns null for them.
    return reason ? std::string(reason) : std::string(fallback);
}

// One PEM section: its label and DER bytes.
struct PemSection {
    std::string label;
    std::vector<std::uint8_t> der;
};

enum class PemRead { section, end, unreadable };

// Reads the next section whatever its label; callers choose by label. `out` is filled only for
// `section` and `error` only for `unreadable`. The queue is cleared first so that an older OpenSSL
// error is not taken for this read's result.
PemRead next_pem_section(BIO* bio, PemSection& out, std::string& error) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    ERR_clear_error();
    if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) {
        const unsigned long code = ERR_peek_last_error();
        // PEM_read_bio reports the end of the input as a missing start line, so text without any
        // PEM section also counts as a plain end.
        if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
            ERR_clear_error();
            return PemRead::end;
        }
        error = openssl_error_text("unreadable PEM section");
        return PemRead::unreadable;
    }
    out.label = name;
    out.der.assign(data, data + length);
    // PEM_read_bio allocates all three buffers and leaves them to the caller. They are freed once
    // label and data have been copied.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    return PemRead::section;
}

// The BIO reads the string in place without copying it, so `text` must outlive the returned
// pointer.
BioPtr memory_bio(const std::string& text) {
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The first private key of the text, in PKCS #8, PKCS #1 or SEC1 form.
Result<KeyPtr> read_private_key(const std::string& pem) {
    BioPtr bio = memory_bio(pem);
    PemSection section;
    std::string error;
    for (;;) {
        const PemRead read = next_pem_section(bio.get(), section, error);
        if (read == PemRead::end) return ProtocolError(ProtocolError::Other{"no private key found in PEM data"});
        if (read == PemRead::unreadable) return ProtocolError(ProtocolError::Other{"failed to parse client key PEM: " + error});
        int type = EVP_PKEY_NONE;
        if (section.label == "PRIVATE KEY") {
            // Zero means the DER names its own algorithm, as PKCS #8 does, and sends it to
            // d2i_AutoPrivateKey below. The two older forms need the type from their label.
            type = 0;
        } else if (section.label == "RSA PRIVATE KEY") {
            type = EVP_PKEY_RSA;
        } else if (section.label == "EC PRIVATE KEY") {
            type = EVP_PKEY_EC;
        } else {
            // Other sections, such as certificates in a combined file, are passed over. An
            // ENCRYPTED PRIVATE KEY section is too, so a text with nothing else ends in "no
            // private key found".
            continue;
        }
        // d2i functions advance the pointer they are given, so they get a separate cursor.
        const unsigned char* cursor = section.der.data();
        const long size = static_cast<long>(section.der.size());
        EVP_PKEY* key = type == 0 ? d2i_AutoPrivateKey(nullptr, &cursor, size)
                                  : d2i_PrivateKey(type, nullptr, &cursor, size);
        if (!key) return ProtocolError(ProtocolError::Other{"failed to parse client key PEM: " + openssl_error_text("bad key")});
        return KeyPtr(key);
    }
}

// Expects the client's own certificate first in `cert_pem`, followed by its intermediates. The key
// is read before the chain is checked for emptiness, so a bad key is the error reported when both
// are unusable.
Result<void> use_client_certificate(SSL_CTX* context, const std::string& cert_pem, const std::string& key_pem) {
    const std::vector<std::vector<std::uint8_t>> chain = read_pem_chain(cert_pem);
    Result<KeyPtr> key = read_private_key(key_pem);
    if (!key) return std::move(key).error();
    const auto refused = [](std::string_view why) {
        return ProtocolError(ProtocolError::Other{"failed to set client auth cert: " + std::string(why)});
    };
    if (chain.empty()) return refused("no certificate in PEM data");
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const unsigned char* cursor = chain[i].data();
        X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(chain[i].size())));
        if (!cert) return refused(openssl_error_text("bad certificate"));
        const int done = i == 0 ? SSL_CTX_use_certificate(context, cert.get())
                                : SSL_CTX_add1_chain_cert(context, cert.get());
        if (done != 1) return refused(openssl_error_text("certificate refused"));
    }
    // The key goes in after the certificate, so that the check has a pair to compare.
    if (SSL_CTX_use_PrivateKey(context, key->get()) != 1 || SSL_CTX_check_private_key(context) != 1) {
        return refused(openssl_error_text("key does not match the certificate"));
    }
    return {};
}

// Accepts dot-separated labels of 1 to 63 letters, digits, hyphens and underscores, with no hyphen
// at either end. One trailing dot is allowed, but it counts towards the limit of 253. An empty
// label, as in "a..b", is refused.
bool is_dns_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    if (host.back() == '.') host.remove_suffix(1);
    std::size_t start = 0;
    bool all_numeric = true;
    while (start <= host.size()) {
        // Without a further dot, find returns npos and the minimum makes the label run to the end.
        // `start` then lands past the size and ends the loop.
        const std::size_t end = std::min(host.find('.', start), host.size());
        const std::string_view label = host.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        // Reset for each label, so after the loop it describes the last one: "1.2.3" is refused,
        // while "3.example" passes.
        all_numeric = true;
        for (char c : label) {
            const bool digit = c >= '0' && c <= '9';
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (!digit && !letter && c != '-' && c != '_') return false;
            if (!digit) all_numeric = false;
        }
        start = end + 1;
    }
    // A last label of digits only is an (invalid) address, not a name.
    return !all_numeric;
}

}  // namespace

// Returns the DER bytes of the CERTIFICATE sections in their order in the text and ignores other
// labels. Errors are not reported: an unreadable section is skipped, and callers treat an empty
// result as the failure.
std::vector<std::vector<std::uint8_t>> read_pem_chain(const std::string& pem) {
    std::vector<std::vector<std::uint8_t>> chain;
    BioPtr bio = memory_bio(pem);
    PemSection section;
    std::string error;
    for (;;) {
        const PemRead read = next_pem_section(bio.get(), section, error);
        if (read == PemRead::end) break;
        // Reading goes on after a damaged section, but one that ran to the end of the text leaves
        // nothing to read.
        if (read == PemRead::unreadable && BIO_eof(bio.get())) break;
        if (read == PemRead::section && section.label == "CERTIFICATE") chain.push_back(std::move(section.der));
    }
    return chain;
}

Result<std::shared_ptr<asio::ssl::context>> build_tls_config(const TcpConfig& config) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    context->set_verify_mode(asio::ssl::verify_peer);
    asio::error_code error;
    context->set_default_verify_paths(error);
    if (error) return ProtocolError(ProtocolError::Other{"failed to load the system's trusted roots: " + error.message()});
    // These certificates are added to the system's roots and do not replace them. An entry without
    // a certificate fails the whole setup instead of being passed over.
    for (const std::string& ca : config.extra_trusted_ca_pems) {
        const std::vector<std::vector<std::uint8_t>> certs = read_pem_chain(ca);
        if (certs.empty()) return ProtocolError(ProtocolError::Other{"no certificate found in trusted CA PEM data"});
        for (const std::vector<std::uint8_t>& der : certs) {
            const unsigned char* cursor = der.data();
            X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
            if (!cert || X509_STORE_add_cert(SSL_CTX_get_cert_store(native), cert.get()) != 1) {
                return ProtocolError(ProtocolError::Other{"failed to add trusted CA certificate: " +
                                                          openssl_error_text("refused")});
            }
        }
    }
    // Client authentication needs both texts; if only one is set it is left out without an error.
    if (config.client_cert_pem && config.client_key_pem) {
        Result<void> used = use_client_certificate(native, *config.client_cert_pem, *config.client_key_pem);
        if (!used) return std::move(used).error();
    }
    return context;
}

// Must run before the handshake, since it sets the server name to send and the checks OpenSSL
// makes during it. The host counts as an address if asio can parse it, and otherwise must pass
// is_dns_name.
Result<void> prepare_server_check(TlsStream& stream, const TcpConfig& config) {
    SSL* ssl = stream.native_handle();
    asio::error_code not_ip;
    asio::ip::make_address(config.host, not_ip);
    const bool ip_literal = !not_ip;
    const bool dns_name = !ip_literal && is_dns_name(config.host);
    if (!ip_literal && !dns_name) {
        return ProtocolError(ProtocolError::Other{"invalid server address '" + config.host + "': invalid IP address syntax"});
    }
    // Server name indication carries DNS names only, so an IP literal sends none. It is set ahead
    // of the pin branch because a pinned server may also choose its certificate by name.
    if (dns_name) SSL_set_tlsext_host_name(ssl, config.host.c_str());
    if (config.pinned_server_cert_sha256) {
        // The pin alone decides, after the handshake.
        stream.set_verify_callback([](bool, asio::ssl::verify_context&) { return true; });
        return {};
    }
    if (ip_literal) {
        // Matches the address against the certificate's IP entries; a host name check would not
        // look at those.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), config.host.c_str());
    } else {
        // A wildcard must fill a whole label: "*.example.com" can match, "w*.example.com" cannot.
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(ssl, config.host.c_str());
    }
    return {};
}

bool server_matches_pin(TlsStream& stream, const TcpConfig& config) {
    if (!config.pinned_server_cert_sha256) return true;
    // A borrowed pointer that belongs to the connection, so it is not freed here. A missing
    // certificate or a failed digest counts as a mismatch.
    X509* leaf = SSL_get0_peer_certificate(stream.native_handle());
    if (!leaf) return false;
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (X509_digest(leaf, EVP_sha256(), digest.data(), &length) != 1 || length != digest.size()) return false;
    return digest == *config.pinned_server_cert_sha256;
}

// Decodes before it reads, so bytes already in `buffer` when the task starts are handled first,
// and several frames from one read are all handed over before the next. The task ends on a fatal
// decode error, a read error or a work queue that no longer takes messages.
asio::awaitable<void> tcp_reader_task(std::shared_ptr<TlsConnection> connection, ByteQueue buffer,
                                      WorkQueueSenders senders) {
    std::vector<std::uint8_t> chunk(8192);
    for (;;) {
        Result<std::optional<ControlMessage>> decoded = decode_frame(buffer);
        if (!decoded) {
            const ProtocolError& error = decoded.error();
            if (error.is<ProtocolError::UnknownMessageType>() || error.is<ProtocolError::Decode>()) {
                // One bad frame (another user's comment, a newer server's
                // message) must not end everyone's session.
                log::client().warn("skipping control frame: {}", error.display());
                // Goes straight back to decoding, which relies on decode_frame having taken the
                // bad frame out of the buffer; otherwise this would loop on the same bytes.
                continue;
            }
            log::client().warn("TCP read error: {}", error.display());
            co_return;
        }
        if (decoded->has_value()) {
            auto handing_over = send_waiting(senders.tcp.core(), std::move(**decoded));
            const bool taken = co_await std::move(handing_over);
            if (!taken) co_return;
            continue;
        }
        asio::error_code error;
        const std::size_t count = co_await connection->stream.async_read_some(
            asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
        if (error) {
            // A cancelled read also shows up as an error; that is a requested stop and is not
            // logged.
            const bool stop = co_await task_cancelled();
            if (stop) co_return;
            // stream_truncated means the peer dropped the connection without the TLS closing
            // message. It is reported as a normal close, not as an I/O error.
            const bool closed = error == asio::error::eof || error == asio::ssl::error::stream_truncated;
            const ProtocolError failure = closed ? ProtocolError(ProtocolError::ConnectionClosed{})
                                                 : ProtocolError(ProtocolError::Io{error});
            log::client().warn("TCP read error: {}", failure.display());
            co_return;
        }
        if (count == 0) {
            log::client().warn("TCP read error: {}", ProtocolError(ProtocolError::ConnectionClosed{}).display());
            co_return;
        }
        buffer.append(std::span<const std::uint8_t>(chunk.data(), count));
    }
}

// Sends one message at a time and waits for each write to finish, so frames cannot mix on the
// stream and `frame` stays alive while asio reads from it. It ends when the queue yields no more
// messages, and also on the first message that cannot be encoded or written.
asio::awaitable<void> tcp_writer_task(std::shared_ptr<TlsConnection> connection, Receiver<ControlMessage> outbound) {
    for (;;) {
        auto receiving = receive_next(&outbound);
        std::optional<ControlMessage> message = co_await std::move(receiving);
        if (!message) co_return;
        Result<std::vector<std::uint8_t>> frame = encode_frame(*message);
        if (!frame) {
            log::client().error("failed to send TCP message: {}", frame.error().display());
            co_return;
        }
        asio::error_code error;
        co_await asio::async_write(connection->stream, asio::buffer(*frame),
                                   asio::redirect_error(asio::use_awaitable, error));
        if (error) {
            const bool stop = co_await task_cancelled();
            if (stop) co_return;
            log::client().error("failed to send TCP message: {}", ProtocolError(ProtocolError::Io{error}).display());
            co_return;
        }
        log::tcp().trace("sent TCP message");
    }
}

}  // namespace mumble_protocol
