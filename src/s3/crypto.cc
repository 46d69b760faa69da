// SPDX-License-Identifier: Apache-2.0
#include "s3/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "text/hex.h"

namespace s3 {
namespace {

// OpenSSL 3 looks an algorithm up in its provider registry on every implicit fetch (what
// EVP_sha256(), HMAC() and EVP_Q_mac() do), which costs more than hashing a short canonical
// request. So each algorithm is fetched once, and a Crypto keeps its contexts for reuse.

[[noreturn]] void openssl_failed(const char* what) {
  // Only a broken OpenSSL installation gets here; nothing can be signed without it.
  std::fprintf(stderr, "OpenSSL %s failed\n", what);
  std::abort();
}

const EVP_MD* sha256_md() {
  static const EVP_MD* const md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) openssl_failed("EVP_MD_fetch(SHA256)");
    return fetched;
  }();
  return md;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

EVP_MAC* hmac() {
  static EVP_MAC* const mac = [] {
    EVP_MAC* fetched = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (fetched == nullptr) openssl_failed("EVP_MAC_fetch(HMAC)");
    return fetched;
  }();
  return mac;
}

const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

struct Crypto::Contexts {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> digest{EVP_MD_CTX_new()};
  // Bound to SHA-256 once; EVP_MAC_init with a new key restarts it for each use.
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> mac{EVP_MAC_CTX_new(hmac())};
};

namespace {

void use_sha256(EVP_MAC_CTX* mac) {
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (EVP_MAC_CTX_set_params(mac, params) != 1) openssl_failed("HMAC digest setup");
}

// OpenSSL refuses a null key pointer even for an empty key.
const unsigned char* key_bytes(std::string_view key) {
  static constexpr unsigned char kNoKey = 0;
  return key.empty() ? &kNoKey : bytes(key);
}

Sha256Digest mac_final(EVP_MAC_CTX* ctx, std::string_view data) {
  Sha256Digest out{};
  std::size_t length = 0;
  if (EVP_MAC_update(ctx, bytes(data), data.size()) != 1 ||
      EVP_MAC_final(ctx, out.data(), &length, out.size()) != 1 || length != out.size()) {
    openssl_failed("HMAC-SHA256");
  }
  return out;
}

}  // namespace

Crypto::Crypto() : contexts_(std::make_unique<Contexts>()) {
  if (!contexts_->digest) openssl_failed("EVP_MD_CTX_new");
  if (!contexts_->mac) openssl_failed("EVP_MAC_CTX_new");
  use_sha256(contexts_->mac.get());
}

Crypto::~Crypto() = default;
Crypto::Crypto(Crypto&&) noexcept = default;
Crypto& Crypto::operator=(Crypto&&) noexcept = default;

Sha256Digest Crypto::sha256(std::string_view data) {
  EVP_MD_CTX* ctx = contexts_->digest.get();
  Sha256Digest out{};
  unsigned int length = 0;
  if (EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, out.data(), &length) != 1 || length != out.size()) {
    openssl_failed("SHA-256");
  }
  return out;
}

Sha256Digest Crypto::hmac_sha256(std::string_view key, std::string_view data) {
  EVP_MAC_CTX* ctx = contexts_->mac.get();
  if (EVP_MAC_init(ctx, key_bytes(key), key.size(), nullptr) != 1) openssl_failed("HMAC-SHA256");
  return mac_final(ctx, data);
}

struct KeyedHmac::Context {
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> mac{EVP_MAC_CTX_new(hmac())};
};

KeyedHmac::KeyedHmac(std::string_view key) : context_(std::make_unique<Context>()) {
  if (!context_->mac) openssl_failed("EVP_MAC_CTX_new");
  use_sha256(context_->mac.get());
  if (EVP_MAC_init(context_->mac.get(), key_bytes(key), key.size(), nullptr) != 1) {
    openssl_failed("HMAC-SHA256");
  }
}

KeyedHmac::~KeyedHmac() = default;
KeyedHmac::KeyedHmac(KeyedHmac&&) noexcept = default;
KeyedHmac& KeyedHmac::operator=(KeyedHmac&&) noexcept = default;

Sha256Digest KeyedHmac::operator()(std::string_view data) {
  EVP_MAC_CTX* ctx = context_->mac.get();
  // Without a key, init starts again from the pads the key left.
  if (EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1) openssl_failed("HMAC-SHA256");
  return mac_final(ctx, data);
}

Sha256Digest sha256(std::string_view data) {
  Sha256Digest out{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, sha256_md(), nullptr) != 1 ||
      length != out.size()) {
    openssl_failed("SHA-256");
  }
  return out;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  return Crypto().hmac_sha256(key, data);
}

std::string hex_lower(std::string_view bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = text::kHexLower[byte >> 4];
    out[2 * i + 1] = text::kHexLower[byte & 0x0f];
  }
  return out;
}

std::string hex_lower(const Sha256Digest& digest) { return hex_lower(as_view(digest)); }

void append_hex_lower(std::string& out, const Sha256Digest& digest) {
  const std::size_t at = out.size();
  out.resize(at + 2 * digest.size());
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[at + 2 * i] = text::kHexLower[digest[i] >> 4];
    out[at + 2 * i + 1] = text::kHexLower[digest[i] & 0x0f];
  }
}

std::string sha256_hex(std::string_view data) { return hex_lower(sha256(data)); }

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  constexpr std::int8_t kSkip = -2;
  constexpr std::int8_t kPad = -3;
  static const auto kValues = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    const std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
      values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    for (const char c : {'\n', '\r', ' ', '\t'}) values[static_cast<unsigned char>(c)] = kSkip;
    values['='] = kPad;
    return values;
  }();
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t written = 0;
  std::uint32_t bits = 0;
  int count = 0;
  int padding = 0;
  for (const char c : text) {
    const std::int8_t value = kValues[static_cast<unsigned char>(c)];
    if (value == kSkip) continue;
    if (value == kPad) {
      ++padding;
    } else if (value < 0 || padding > 0) {
      return std::nullopt;
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(value < 0 ? 0 : value);
    if (++count == 4) {
      out[written++] = static_cast<char>((bits >> 16) & 0xFF);
      out[written++] = static_cast<char>((bits >> 8) & 0xFF);
      out[written++] = static_cast<char>(bits & 0xFF);
      bits = 0;
      count = 0;
    }
  }
  if (count != 0 || padding > 2) return std::nullopt;
  out.resize(written - static_cast<std::size_t>(padding));
  return out;
}

}  // namespace s3
