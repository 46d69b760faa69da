// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <openssl/types.h>

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "s3/error.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace s3 {

struct TlsSettings {
  std::optional<std::string> ca_bundle;  // path of a PEM bundle that replaces the system store
  // How messages name the bundle, e.g. `AWS_CA_BUNDLE "/etc/ca.pem"`.
  std::string ca_bundle_name = "the CA bundle";
  // The system store: OpenSSL's bundle file and hashed directory, unless these override them
  // (as SSL_CERT_FILE and SSL_CERT_DIR do for every OpenSSL program).
  std::optional<std::string> cert_file;
  std::optional<std::string> cert_dir;
};

/// A CA bundle larger than this is refused; real ones are a few hundred KiB.
inline constexpr std::size_t kMaxCaBundleBytes = std::size_t{16} << 20;

/// The TLS settings shared by a client's connections: peer verification against the system trust
/// store or a CA bundle.
class TlsConfig;

/// Builds the TLS settings. A CA bundle is read and parsed now, once: the error text (after the
/// bundle's name) says why it cannot be used: missing, unreadable, not a regular file, too
/// large, or without a certificate. The system store is loaded on the first https connection.
Checked<std::shared_ptr<TlsConfig>> make_tls_config(const TlsSettings& settings);

/// The context of the client's connections, built on the first call; or why it cannot be built.
Checked<boost::asio::ssl::context*> tls_context(TlsConfig& config);

/// Asks the peer for `host` by SNI and accepts only a certificate for that name or address.
void expect_peer(SSL* ssl, const std::string& host);

/// TLS session resumption, in memory for the life of `config`: offer_session (before the
/// handshake) offers the session last kept for `host` and `port`; keep_session keeps the
/// connection's session once it can be resumed (after the handshake for TLS 1.2, once a ticket
/// has been read for TLS 1.3); forget_session drops it. Sessions are never shared between
/// configs, whose trust settings may differ, nor between names or ports.
void offer_session(TlsConfig& config, SSL* ssl, const std::string& host, std::uint16_t port);
void keep_session(TlsConfig& config, SSL* ssl, const std::string& host, std::uint16_t port);
void forget_session(TlsConfig& config, const std::string& host, std::uint16_t port);

/// Why a handshake failed, in words an operator can act on, and whether another try could help.
/// A certificate for other names than `host` (the name or address checked) is told apart from
/// one that is not trusted, and the reason says which names it is for.
struct TlsFailure {
  std::string reason;
  Cause cause = Cause::kNone;  // kCertificateRefused, kPlainHttpPeer or none
  bool name_mismatch = false;  // it chains to a trusted CA, but is for other names
};
TlsFailure tls_failure(SSL* ssl, const boost::system::error_code& ec, const std::string& host);

}  // namespace s3
