// SPDX-License-Identifier: Apache-2.0
#include "support/test_certs.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace corvane_test {
namespace {

// Builds a throwaway certificate authority and a server certificate in memory with OpenSSL and
// returns them as PEM text. One routine makes both certificates; the server one then gets its host
// names, in one case also a re-encoded issuer name, and is signed again. The requested problem
// comes from varying the validity, names, issuer or signing key. Keys, certificates and BIOs are
// held by unique_ptr with this deleter, so they are freed even when a check throws.
struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter>;
using Cert = std::unique_ptr<X509, Deleter>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key make_key(KeyType type) {
  Key key(type == KeyType::kRsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
  check(key != nullptr, "EC key generation");
  return key;
}

// The value is in OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context supplies
// the subject certificate, whose public key "hash" is computed from, so the key must be set before
// that extension is added. X509_add_ext stores a copy, which is why the extension is freed here.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes the certificate name itself as issuer; the caller must then pass the
// certificate's own key as issuer_key. The day counts are offsets from now and may be negative.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
               bool is_ca, long serial, long not_before_days, long not_after_days) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after_days * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (is_ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

std::string to_pem(X509* cert) {
  std::unique_ptr<BIO, Deleter> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO, so they are copied before it is freed on return.
  return std::string(data, static_cast<std::size_t>(n));
}

std::string to_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, Deleter> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

TestPki make_test_pki(CertProblem problem, KeyType key_type,
                      const std::vector<std::string>& dns_names) {
  Key ca_key = make_key(key_type);
  Cert ca = make_cert(ca_key.get(), "corvane test CA", nullptr, ca_key.get(), true, 1, -1, 30);

  Key leaf_key = make_key(key_type);
  const bool self_signed = problem == CertProblem::kSelfSigned;
  // An expired leaf runs from 30 days ago to 1 day ago, the others from 1 day ago to 30 days
  // ahead.
  const long not_before = problem == CertProblem::kExpired ? -30 : -1;
  const long not_after = problem == CertProblem::kExpired ? -1 : 30;
  Cert leaf =
      make_cert(leaf_key.get(), "localhost", self_signed ? nullptr : ca.get(),
                self_signed ? leaf_key.get() : ca_key.get(), false, 2, not_before, not_after);
  // The extension context needs the final issuer, so the SAN goes on before re-signing.
  std::string names = "DNS:localhost,IP:127.0.0.1,IP:::1";
  if (problem == CertProblem::kWrongHost) {
    names = "DNS:other.example.invalid";
  } else if (!dns_names.empty()) {
    names.clear();
    // Names a and b give "DNS:a,DNS:b": only the first goes without a comma.
    for (const auto& name : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + name;
  }
  add_extension(leaf.get(), self_signed ? leaf.get() : ca.get(), NID_subject_alt_name,
                names.c_str());
  if (problem == CertProblem::kIssuerReencoded) {
    X509_NAME* issuer = X509_NAME_new();
    X509_NAME_add_entry_by_txt(issuer, "CN", V_ASN1_UTF8STRING,
                               reinterpret_cast<const unsigned char*>("corvane test CA"), -1, -1,
                               0);
    // The certificate takes its own copy of the name, so the original is freed next. The CA's
    // subject keeps its encoding, and only the leaf's issuer field differs.
    X509_set_issuer_name(leaf.get(), issuer);
    X509_NAME_free(issuer);
  }
  // The signature from make_cert covers neither the alternative names nor a replaced issuer, so
  // the leaf is signed again. Any further change to it must come before this call.
  check(X509_sign(leaf.get(), self_signed ? leaf_key.get() : ca_key.get(), EVP_sha256()) > 0,
        "X509_sign");

  return TestPki{to_pem(ca.get()), to_pem(leaf.get()), to_pem(leaf_key.get())};
}

}  // namespace corvane_test
