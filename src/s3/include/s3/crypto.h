// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace s3 {

using Sha256Digest = std::array<std::uint8_t, 32>;

/// A digest's bytes as a string view, the form HMAC keys are taken in.
inline std::string_view as_view(const Sha256Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

/// HMAC-SHA-256 under one key that is kept: its inner and outer pads are hashed once, when the
/// key is set, not again for every message. A signer signs a day's requests with one key.
class KeyedHmac {
 public:
  explicit KeyedHmac(std::string_view key);
  ~KeyedHmac();
  KeyedHmac(KeyedHmac&&) noexcept;
  KeyedHmac& operator=(KeyedHmac&&) noexcept;

  /// HMAC under the same key of `prefix` followed by each message: the prefix's whole blocks are
  /// hashed here, once, for all the messages that start with it.
  KeyedHmac after(std::string_view prefix) const;

  Sha256Digest operator()(std::string_view data) const;

 private:
  KeyedHmac() = default;

  struct Context;
  std::unique_ptr<Context> context_;
};

Sha256Digest sha256(std::string_view data);
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);
/// Lower-case hexadecimal of a byte string.
std::string hex_lower(std::string_view bytes);
std::string hex_lower(const Sha256Digest& digest);
void append_hex_lower(std::string& out, const Sha256Digest& digest);
/// Lower-case hex SHA-256 of `data`.
std::string sha256_hex(std::string_view data);
/// Standard Base64 (RFC 4648, with padding) of a byte string.
std::string base64(std::string_view bytes);

/// Decodes Base64 as PEM writes it, line breaks and other white space ignored; nullopt for
/// anything else.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace s3
