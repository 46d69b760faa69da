// SPDX-License-Identifier: Apache-2.0
#include "s3/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/ssl.hpp>
#include <exception>
#include <map>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "s3/file.h"
#include "s3/host.h"
#include "s3/pem_index.h"
#include "text/escape.h"

namespace s3 {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;

// The TLS record layer's complaint when the first bytes back are not TLS at all: typically
// "HTTP/1.1 400 Bad Request" from a plain HTTP server.
bool is_plain_http_answer(const boost::system::error_code& ec) {
  return ec.category() == net::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_WRONG_VERSION_NUMBER;
}

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

// A name from a certificate, which anyone can write: escaped and cut, so that it can only
// ever show as one short piece of a line.
std::string shown_name(const unsigned char* data, int length) {
  constexpr std::size_t kMaxNameBytes = 64;
  const std::string_view name(reinterpret_cast<const char*>(data),
                              static_cast<std::size_t>(std::max(length, 0)));
  std::string out = text::escaped(name.substr(0, kMaxNameBytes), text::Form::kDebug);
  if (name.size() > kMaxNameBytes) out += "...";
  return out;
}

std::string ip_text(const ASN1_OCTET_STRING* ip) {
  const unsigned char* bytes = ASN1_STRING_get0_data(ip);
  const int length = ASN1_STRING_length(ip);
  char text[INET6_ADDRSTRLEN] = {};
  if (length == 4 && inet_ntop(AF_INET, bytes, text, sizeof text) != nullptr) return text;
  if (length == 16 && inet_ntop(AF_INET6, bytes, text, sizeof text) != nullptr) return text;
  return "(" + std::to_string(length) + " bytes)";
}

// What a certificate's names cover, as OpenSSL checks them: its DNS and IP subject alternative
// names, or without DNS names its subject's common name. A few of them, for a message.
std::string names_covered(X509* cert) {
  constexpr int kMaxNames = 8;
  std::vector<std::string> names;
  int total = 0;
  bool has_dns = false;
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(sans, i);
    std::string shown;
    if (name->type == GEN_DNS) {
      has_dns = true;
      shown = "DNS:" + shown_name(ASN1_STRING_get0_data(name->d.dNSName),
                                  ASN1_STRING_length(name->d.dNSName));
    } else if (name->type == GEN_IPADD) {
      shown = "IP:" + ip_text(name->d.iPAddress);
    } else {
      continue;
    }
    if (++total <= kMaxNames) names.push_back(std::move(shown));
  }
  GENERAL_NAMES_free(sans);
  if (!has_dns) {
    const X509_NAME* subject = X509_get_subject_name(cert);
    for (int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); at >= 0;
         at = X509_NAME_get_index_by_NID(subject, NID_commonName, at)) {
      const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
      if (++total <= kMaxNames) {
        names.push_back("CN=" + shown_name(ASN1_STRING_get0_data(cn), ASN1_STRING_length(cn)));
      }
    }
  }
  if (names.empty()) return "it names no host";
  std::string out = "it is for ";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i == 0 ? "" : ", ") + names[i];
  if (total > kMaxNames) out += " and " + std::to_string(total - kMaxNames) + " more";
  return out;
}

struct SessionFree {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using Session = std::unique_ptr<SSL_SESSION, SessionFree>;

}  // namespace

// The TLS context is built on the first https connection: creating it and loading the system
// trust store costs milliseconds that a run which never speaks TLS should not pay. A CA bundle
// was read and indexed when the client was created, so its path is never opened again.
class TlsConfig {
 public:
  TlsConfig(CertificateIndex bundle, bool use_bundle, TlsSettings settings)
      : index_(std::move(bundle)), use_bundle_(use_bundle), settings_(std::move(settings)) {}

  /// The context, or why it cannot be built.
  Checked<ssl::context*> context() {
    if (!built_) {
      built_ = true;
      build();
    }
    if (!problem_.empty()) return problem_;
    return &*context_;
  }

  // Sessions are kept per name and port: a session was verified for one name, under this
  // config's trust settings, and is offered only where both are the same again.
  void offer(SSL* ssl, const std::string& peer) {
    const auto found = sessions_.find(peer);
    if (found != sessions_.end()) SSL_set_session(ssl, found->second.get());
  }
  void keep(SSL* ssl, const std::string& peer) {
    Session session(SSL_get1_session(ssl));
    // A TLS 1.3 session can be resumed only once a ticket for it has arrived.
    if (!session || SSL_SESSION_is_resumable(session.get()) != 1) return;
    sessions_[peer] = std::move(session);
  }
  void forget(const std::string& peer) { sessions_.erase(peer); }

 private:
  void build() {
    try {
      context_.emplace(ssl::context::tls_client);
    } catch (const std::exception& e) {
      problem_ = std::string("cannot create a TLS context: ") + e.what();
      return;
    }
    boost::system::error_code ec;
    context_->set_verify_mode(ssl::verify_peer, ec);
    SSL_CTX_set_cert_verify_callback(context_->native_handle(), &TlsConfig::verify, this);
    if (!use_bundle_) load_system_store(SSL_CTX_get_cert_store(context_->native_handle()));
  }

  // What OpenSSL's default verify paths hold, as curl, boto3 and the AWS CLI load them: the
  // bundle file (where images append their extra CAs) and the hashed directory. SSL_CERT_FILE
  // and SSL_CERT_DIR replace the defaults. A missing or unreadable store is not an error here,
  // as in OpenSSL: verification then fails and says so.
  void load_system_store(X509_STORE* store) {
    const std::string file = settings_.cert_file.value_or(X509_get_default_cert_file());
    if (auto pem = read_regular_file(file, kMaxCaBundleBytes)) {
      if (auto index = index_pem_certificates(*pem)) index_ = std::move(*index);
    }
    const std::string dir = settings_.cert_dir.value_or(X509_get_default_cert_dir());
    if (dir.find('\0') == std::string::npos) X509_STORE_load_path(store, dir.c_str());
    ERR_clear_error();
  }

  // Verifies a peer's chain after putting in the store the indexed certificates it needs: those
  // whose subject issued the peer's certificate or one the peer sent, and their issuers in turn.
  static int verify(X509_STORE_CTX* context, void* self) {
    static_cast<TlsConfig*>(self)->add_issuers(context);
    return X509_verify_cert(context);
  }

  void add_issuers(X509_STORE_CTX* context) {
    X509_STORE* store = X509_STORE_CTX_get0_store(context);
    std::vector<const X509_NAME*> wanted;
    if (X509* leaf = X509_STORE_CTX_get0_cert(context)) {
      wanted.push_back(X509_get_issuer_name(leaf));
    }
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(context);
    for (int i = 0; i < sk_X509_num(sent); ++i) {
      wanted.push_back(X509_get_issuer_name(sk_X509_value(sent, i)));
    }
    // Each entry goes to the store at most once, so this ends; `added` keeps the names alive.
    std::vector<std::unique_ptr<X509, X509Free>> added;
    while (!wanted.empty()) {
      const X509_NAME* name = wanted.back();
      wanted.pop_back();
      for (IndexedCertificate* entry : issuers_named(name)) {
        entry->in_store = true;
        const auto* der = reinterpret_cast<const unsigned char*>(entry->der.data());
        const auto length = static_cast<long>(entry->der.size());
        X509* cert = entry->trusted_form ? d2i_X509_AUX(nullptr, &der, length)
                                         : d2i_X509(nullptr, &der, length);
        if (cert == nullptr) continue;
        added.emplace_back(cert);
        X509_STORE_add_cert(store, cert);
        if (X509_NAME_cmp(X509_get_issuer_name(cert), X509_get_subject_name(cert)) != 0) {
          wanted.push_back(X509_get_issuer_name(cert));
        }
      }
    }
    ERR_clear_error();
  }

  // The entries not yet in the store whose subject is `name`. Issuers are written with the same
  // bytes as their subject nearly always, so bytes are compared first; only when none match are
  // the names decoded and compared by meaning, as OpenSSL does.
  std::vector<IndexedCertificate*> issuers_named(const X509_NAME* name) {
    std::vector<IndexedCertificate*> found;
    bool named = false;  // some entry has these very bytes, whether or not in the store yet
    const unsigned char* der = nullptr;
    std::size_t length = 0;
    if (X509_NAME_get0_der(name, &der, &length) == 1) {
      const std::string_view bytes(reinterpret_cast<const char*>(der), length);
      for (IndexedCertificate& entry : index_) {
        if (entry.subject_der() != bytes) continue;
        named = true;
        if (!entry.in_store) found.push_back(&entry);
      }
    }
    if (named) return found;
    for (IndexedCertificate& entry : index_) {
      if (entry.in_store) continue;
      if (!entry.subject) {
        const auto* p = reinterpret_cast<const unsigned char*>(entry.subject_der().data());
        entry.subject.reset(
            d2i_X509_NAME(nullptr, &p, static_cast<long>(entry.subject_der().size())));
      }
      if (entry.subject && X509_NAME_cmp(entry.subject.get(), name) == 0) found.push_back(&entry);
    }
    return found;
  }

  CertificateIndex index_;
  bool use_bundle_;
  TlsSettings settings_;
  bool built_ = false;
  std::optional<ssl::context> context_;  // after the index: destroyed before it
  std::string problem_;
  // The last resumable session of each peer ("host:port"), for the run; never written anywhere.
  std::map<std::string, Session> sessions_;
};

Checked<std::shared_ptr<TlsConfig>> make_tls_config(const TlsSettings& settings) {
  CertificateIndex bundle;
  if (settings.ca_bundle) {
    const std::string advice =
        "; point it to a PEM file of CA certificates, or unset it to use the system trust store";
    auto pem = read_regular_file(*settings.ca_bundle, kMaxCaBundleBytes);
    if (!pem) return settings.ca_bundle_name + pem.error().tail() + advice;
    auto index = index_pem_certificates(*pem);
    if (!index) return settings.ca_bundle_name + " " + index.error() + advice;
    if (index->empty()) {
      return settings.ca_bundle_name + " holds no PEM certificate (-----BEGIN CERTIFICATE-----)" +
             advice;
    }
    bundle = std::move(*index);
  }
  return std::make_shared<TlsConfig>(std::move(bundle), settings.ca_bundle.has_value(), settings);
}

Checked<ssl::context*> tls_context(TlsConfig& config) { return config.context(); }

void expect_peer(SSL* ssl, const std::string& host) {
  if (is_ip_literal(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  }
}

void offer_session(TlsConfig& config, SSL* ssl, const std::string& host, std::uint16_t port) {
  config.offer(ssl, authority(host, port));
}

void keep_session(TlsConfig& config, SSL* ssl, const std::string& host, std::uint16_t port) {
  config.keep(ssl, authority(host, port));
}

void forget_session(TlsConfig& config, const std::string& host, std::uint16_t port) {
  config.forget(authority(host, port));
}

TlsFailure tls_failure(SSL* ssl, const boost::system::error_code& ec, const std::string& host) {
  TlsFailure failure;
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    failure.reason =
        std::string("certificate verification failed: ") + X509_verify_cert_error_string(verify);
    failure.cause = Cause::kCertificateRefused;
    if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      failure.name_mismatch = true;
      // The chain is kept even when its check failed; its first certificate is the server's.
      STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
      X509* leaf = sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : nullptr;
      failure.reason += ": the certificate is not for " + host;
      if (leaf != nullptr) failure.reason += " (" + names_covered(leaf) + ")";
    }
  } else if (is_plain_http_answer(ec)) {
    failure.reason =
        "wrong version number (the server answered in plain HTTP; use an http:// endpoint if "
        "that is intended)";
    failure.cause = Cause::kPlainHttpPeer;
  } else {
    failure.reason = ec.message();
  }
  return failure;
}

}  // namespace s3
