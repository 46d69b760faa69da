// SPDX-License-Identifier: Apache-2.0
// OpenSSL 3.0's EVP digest contexts allocate a new provider context on every init and copy,
// which is every hash of a request; its SHA-256 functions on a plain SHA256_CTX allocate
// nothing. They are deprecated in favour of EVP, though kept throughout OpenSSL 3.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "s3/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "text/hex.h"

namespace s3 {
namespace {

[[noreturn]] void openssl_failed(const char* what) {
  // Only a broken OpenSSL installation gets here; nothing can be signed without it.
  std::fprintf(stderr, "OpenSSL %s failed\n", what);
  std::abort();
}

}  // namespace

// HMAC as RFC 2104 defines it: the hash states after the key's inner and outer pads are kept,
// and each message resumes from copies of them.
struct KeyedHmac::Context {
  SHA256_CTX inner;
  SHA256_CTX outer;
  Context() = default;
  Context(const Context&) = default;
  Context& operator=(const Context&) = delete;
  ~Context() { OPENSSL_cleanse(this, sizeof *this); }
};

namespace {

SHA256_CTX padded_state(const std::array<unsigned char, SHA256_CBLOCK>& key, unsigned char pad) {
  std::array<unsigned char, SHA256_CBLOCK> block{};
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = key[i] ^ pad;
  SHA256_CTX state;
  if (SHA256_Init(&state) != 1 || SHA256_Update(&state, block.data(), block.size()) != 1) {
    openssl_failed("SHA-256");
  }
  OPENSSL_cleanse(block.data(), block.size());
  return state;
}

}  // namespace

KeyedHmac::KeyedHmac(std::string_view key) : context_(std::make_unique<Context>()) {
  // A key longer than a block is replaced by its hash; a shorter one is padded with zeros.
  std::array<unsigned char, SHA256_CBLOCK> block{};
  if (key.size() > block.size()) {
    const Sha256Digest hashed = sha256(key);
    std::copy(hashed.begin(), hashed.end(), block.begin());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  context_->inner = padded_state(block, 0x36);
  context_->outer = padded_state(block, 0x5c);
  OPENSSL_cleanse(block.data(), block.size());
}

KeyedHmac::~KeyedHmac() = default;
KeyedHmac::KeyedHmac(KeyedHmac&&) noexcept = default;
KeyedHmac& KeyedHmac::operator=(KeyedHmac&&) noexcept = default;

KeyedHmac KeyedHmac::after(std::string_view prefix) const {
  KeyedHmac out;
  out.context_ = std::make_unique<Context>(*context_);
  if (SHA256_Update(&out.context_->inner, prefix.data(), prefix.size()) != 1) {
    openssl_failed("HMAC-SHA256");
  }
  return out;
}

Sha256Digest KeyedHmac::operator()(std::string_view data) const {
  Sha256Digest inner_hash{};
  Sha256Digest out{};
  SHA256_CTX state = context_->inner;
  if (SHA256_Update(&state, data.data(), data.size()) != 1 ||
      SHA256_Final(inner_hash.data(), &state) != 1) {
    openssl_failed("HMAC-SHA256");
  }
  state = context_->outer;
  if (SHA256_Update(&state, inner_hash.data(), inner_hash.size()) != 1 ||
      SHA256_Final(out.data(), &state) != 1) {
    openssl_failed("HMAC-SHA256");
  }
  OPENSSL_cleanse(&state, sizeof state);
  return out;
}

Sha256Digest sha256(std::string_view data) {
  Sha256Digest out{};
  SHA256_CTX state;
  if (SHA256_Init(&state) != 1 || SHA256_Update(&state, data.data(), data.size()) != 1 ||
      SHA256_Final(out.data(), &state) != 1) {
    openssl_failed("SHA-256");
  }
  return out;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  return KeyedHmac(key)(data);
}

namespace {

// Each byte's two lower-case hexadecimal digits, so that hex is written a byte a step.
constexpr auto kHexPairs = [] {
  std::array<std::array<char, 2>, 256> pairs{};
  for (std::size_t byte = 0; byte < pairs.size(); ++byte) {
    pairs[byte] = {text::kHexLower[byte >> 4], text::kHexLower[byte & 0x0f]};
  }
  return pairs;
}();

char* write_hex_lower(char* out, std::string_view bytes) {
  for (const char c : bytes) {
    std::memcpy(out, kHexPairs[static_cast<unsigned char>(c)].data(), 2);
    out += 2;
  }
  return out;
}

}  // namespace

std::string hex_lower(std::string_view bytes) {
  std::string out(bytes.size() * 2, '\0');
  write_hex_lower(out.data(), bytes);
  return out;
}

std::string hex_lower(const Sha256Digest& digest) { return hex_lower(as_view(digest)); }

void append_hex_lower(std::string& out, const Sha256Digest& digest) {
  const std::size_t at = out.size();
  out.resize(at + 2 * digest.size());
  write_hex_lower(out.data() + at, as_view(digest));
}

std::string sha256_hex(std::string_view data) { return hex_lower(sha256(data)); }

std::string base64(std::string_view bytes) {
  // Every started group of 3 bytes takes 4 characters, and EVP_EncodeBlock also writes a closing
  // NUL, hence the extra 1. For 4 bytes that is 4 * 2 + 1 = 9; the call returns 8 and the resize
  // cuts the NUL off.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Collects 6 bits per character and writes 3 bytes for each 4 characters. Whitespace is skipped
// wherever it stands, but padding is required and may only come last. "TQ==" gives the values 19,
// 16, 0, 0, so the bytes 4D 00 00; two padding characters remove two bytes and leave "M".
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
  // An upper bound: whitespace only lowers the number of full groups, so the writes below stay
  // inside the buffer.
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
  // An unfinished group means missing padding or a cut text. With no group open and at most two
  // padding characters, the padding lies in the last group written, so the subtraction below
  // cannot go under zero.
  if (count != 0 || padding > 2) return std::nullopt;
  out.resize(written - static_cast<std::size_t>(padding));
  return out;
}

}  // namespace s3
