// SPDX-License-Identifier: Apache-2.0
#include "s3/signer.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "text/ascii.h"
#include "text/hex.h"

namespace s3 {
namespace {

// Signs requests with AWS Signature Version 4. The request is reduced to a canonical text, whose
// hash goes into the string to sign; an HMAC key derived from the secret, day, region and service
// then signs that string, and the result becomes the Authorization header. Signer::sign runs the
// whole chain, computing the dates and canonical headers once and passing them to the internal
// overloads, while the public functions of the same names run single stages and compute those
// inputs themselves. A Signer keeps its last derived key between calls. The added headers must be
// in place before the canonical text is built, or the signature would not cover them.
constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
// Used twice, as the last part of the credential scope and as the last input of the key
// derivation; the two must match.
constexpr std::string_view kScopeTerminator = "aws4_request";

// Never signed. authorization carries the signature itself; user-agent and x-amzn-trace-id are
// rewritten by proxies and tracing agents after signing (the AWS SDKs leave them out for that
// reason); connection, expect and transfer-encoding are hop-by-hop and may be changed or dropped
// on the way to S3.
constexpr std::array<std::string_view, 6> kUnsignedHeaders = {
    "authorization", "connection", "expect", "transfer-encoding", "user-agent", "x-amzn-trace-id"};

// Spelled out as ASCII ranges so the result does not depend on the locale.
bool is_unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

/// Appends the value trimmed, with every inner whitespace run as one space. Folded continuation
/// lines arrive as CRLF plus indentation, so they join with a single space too.
void append_header_value(std::string& out, std::string_view value) {
  bool pending_space = false;
  bool started = false;
  for (const char c : value) {
    if (text::ascii::is_space(c)) {
      // Stays false until a character has been written, which drops leading whitespace. A trailing
      // run sets it but no character follows to write the space, so "  a \t b " gives "a b".
      pending_space = started;
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    started = true;
    out.push_back(c);
  }
}

void append_uri_encoded(std::string& out, std::string_view text, bool encode_slash) {
  for (const char c : text) {
    if (is_unreserved(c) || (c == '/' && !encode_slash)) {
      out.push_back(c);
    } else {
      // Without the cast, a byte above 0x7F could be negative where char is signed, and the shift
      // would index outside the digit table. The UTF-8 bytes C3 A9 become "%C3%A9".
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(text::kHexUpper[byte >> 4]);
      out.push_back(text::kHexUpper[byte & 0x0f]);
    }
  }
}

// Expects a name already in lower case; the comparison is exact.
bool is_signed_header(std::string_view lower_name) {
  return std::find(kUnsignedHeaders.begin(), kUnsignedHeaders.end(), lower_name) ==
         kUnsignedHeaders.end();
}

struct CanonicalHeaders {
  std::string lines;  // "name:value\n" per header name
  std::string names;  // "a;b;c"
};

// Lines and names come from one sorted list so they cannot disagree.
CanonicalHeaders canonical_headers(const std::vector<Header>& headers) {
  // Names are owned because they are lower-cased copies; values are views into the request's
  // headers, which must stay unchanged until this returns.
  std::vector<std::pair<std::string, std::string_view>> entries;
  entries.reserve(headers.size());
  for (const Header& header : headers) {
    std::string name = text::ascii::to_lower(header.name);
    if (is_signed_header(name)) entries.emplace_back(std::move(name), header.value);
  }
  // Stable, so repeated headers keep the order they are sent in.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  CanonicalHeaders out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Sorting has put equal names side by side, so looking one entry back finds every repeat.
    // "X-A: 1", "Host: h" and "x-a: 2" give the lines "host:h" and "x-a:1,2", and the names
    // "host;x-a".
    const bool repeat = i > 0 && entries[i].first == entries[i - 1].first;
    if (repeat) {
      out.lines.back() = ',';  // replaces the previous line's '\n'
    } else {
      if (!out.names.empty()) out.names += ';';
      out.names += entries[i].first;
      out.lines += entries[i].first;
      out.lines += ':';
    }
    append_header_value(out.lines, entries[i].second);
    out.lines += '\n';
  }
  return out;
}

/// Removes "." and ".." segments and empty segments ("//"), keeping a trailing slash.
std::string normalize_path(std::string_view path) {
  std::vector<std::string_view> segments;
  bool trailing_slash = false;
  std::size_t start = 0;
  // The bound includes path.size() so that a path ending in a slash yields one final empty
  // segment, which is how the trailing slash is noticed.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    const bool last = end == path.size();
    if (segment == "..") {
      // A ".." at the root has nothing to remove and is ignored, so the result cannot climb above
      // "/".
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    if (last) trailing_slash = segment.empty() || segment == "." || segment == "..";
    start = end + 1;
  }
  std::string out = "/";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    out += segments[i];
  }
  // When no segment is left, out is already "/", and a second slash would be wrong: "/a/.." gives
  // "/", while "/a//b/../c/" gives "/a/c/".
  if (trailing_slash && !segments.empty()) out += '/';
  return out;
}

// Double encoding treats the path as already encoded, so its percent signs are escaped again:
// "%20" becomes "%2520". With both flags off, a non-empty path is used exactly as given, which is
// the form S3 expects.
std::string canonical_uri(std::string_view path, const SigningParams& params) {
  if (path.empty()) path = "/";
  std::string uri = params.normalize_path ? normalize_path(path) : std::string(path);
  if (params.double_encode_path) uri = uri_encode(uri, /*encode_slash=*/false);
  return uri;
}

// The date strings are needed by several stages; one signing formats them once.
struct Dates {
  std::string amz_date;  // 20150830T123600Z
  // A view into amz_date, valid only while this object lives; the cached key therefore stores its
  // own copy.
  std::string_view day() const { return std::string_view(amz_date).substr(0, 8); }
};

// Gives, for example, "20150830/us-east-1/s3/aws4_request". The string to sign and the
// Authorization header both take it from here, since the server checks one against the other.
std::string credential_scope(std::string_view day, const SigningParams& params) {
  std::string scope(day);
  scope += '/';
  scope += params.region;
  scope += '/';
  scope += params.service;
  scope += '/';
  scope += kScopeTerminator;
  return scope;
}

// Removes every header of that name in any letter case, not just the first.
void erase_headers(std::vector<Header>& headers, std::string_view name) {
  std::erase_if(headers, [name](const Header& h) { return text::ascii::iequals(h.name, name); });
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [name](const Header& h) { return text::ascii::iequals(h.name, name); });
}

}  // namespace

std::string uri_encode(std::string_view text, bool encode_slash) {
  std::string out;
  out.reserve(text.size());
  append_uri_encoded(out, text, encode_slash);
  return out;
}

std::string canonical_query_string(const std::vector<QueryParam>& query) {
  std::vector<std::pair<std::string, std::string>> encoded(query.size());
  std::size_t size = 0;
  for (std::size_t i = 0; i < query.size(); ++i) {
    // Unlike in the path, a slash is encoded here, as "%2F".
    append_uri_encoded(encoded[i].first, query[i].name, true);
    append_uri_encoded(encoded[i].second, query[i].value, true);
    size += encoded[i].first.size() + encoded[i].second.size() + 2;
  }
  // Sorting follows encoding because the order is that of the encoded bytes: "[" becomes "%5B" and
  // so sorts before "A". Comparing pairs also puts "a" ahead of "a-", which joined "name=value"
  // strings would not, since "-" sorts below "=".
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  out.reserve(size);
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out += '&';
    out += name;
    // Written even for an empty value, so a bare "uploads" becomes "uploads=".
    out += '=';
    out += value;
  }
  return out;
}

namespace {

std::string canonical_request(const SigningRequest& request, const SigningParams& params,
                              const CanonicalHeaders& headers) {
  std::string out;
  out.reserve(request.method.size() + request.path.size() + headers.lines.size() +
              headers.names.size() + request.payload_hash.size() + 128);
  out += request.method;
  out += '\n';
  out += canonical_uri(request.path, params);
  out += '\n';
  out += canonical_query_string(request.query);
  out += '\n';
  out += headers.lines;
  // The header lines already end in a newline, so this one makes the blank line the format
  // requires before the signed names.
  out += '\n';
  out += headers.names;
  out += '\n';
  // The last line has no newline after it; an extra byte would change the hash.
  out += request.payload_hash;
  return out;
}

std::string string_to_sign(std::string_view canonical_request, const SigningParams& params,
                           const Dates& dates, Crypto& crypto) {
  std::string out(kAlgorithm);
  out += '\n';
  out += dates.amz_date;
  out += '\n';
  out += credential_scope(dates.day(), params);
  out += '\n';
  out += hex_lower(crypto.sha256(canonical_request));
  return out;
}

// Each digest is the key of the next HMAC, so the order of day, region, service and terminator is
// fixed. The result is good only for that one combination.
Sha256Digest signing_key(const SigningParams& params, const Dates& dates, Crypto& crypto) {
  const Sha256Digest date_key = crypto.hmac_sha256("AWS4" + params.secret_access_key, dates.day());
  const Sha256Digest region_key = crypto.hmac_sha256(as_view(date_key), params.region);
  const Sha256Digest service_key = crypto.hmac_sha256(as_view(region_key), params.service);
  return crypto.hmac_sha256(as_view(service_key), kScopeTerminator);
}

// The names must be those of the canonical request that was signed, because the server rebuilds
// that request from this list.
std::string authorization_header(std::string_view signed_names, const SigningParams& params,
                                 const Dates& dates, std::string_view signature) {
  std::string out(kAlgorithm);
  out += " Credential=";
  out += params.access_key_id;
  out += '/';
  out += credential_scope(dates.day(), params);
  out += ", SignedHeaders=";
  out += signed_names;
  out += ", Signature=";
  out += signature;
  return out;
}

}  // namespace

// Takes the headers as they stand; unlike Signer::sign, it does not add x-amz-date or
// x-amz-content-sha256.
std::string canonical_request(const SigningRequest& request, const SigningParams& params) {
  return canonical_request(request, params, canonical_headers(request.headers));
}

std::string string_to_sign(std::string_view canonical_request, const SigningParams& params) {
  Crypto crypto;
  return string_to_sign(canonical_request, params, Dates{amz_date(params.time)}, crypto);
}

Sha256Digest signing_key(const SigningParams& params) {
  Crypto crypto;
  return signing_key(params, Dates{amz_date(params.time)}, crypto);
}

std::string signature(const Sha256Digest& key, std::string_view string_to_sign) {
  return hex_lower(hmac_sha256(as_view(key), string_to_sign));
}

// Can be given a request that is already signed: its Authorization header is left out of the
// signed names.
std::string authorization_header(const SigningRequest& request, const SigningParams& params,
                                 std::string_view signature) {
  return authorization_header(canonical_headers(request.headers).names, params,
                              Dates{amz_date(params.time)}, signature);
}

// The key changes once a day per region, and deriving it is four of the six HMAC/SHA-256 runs a
// signature costs, so the signer keeps the last one, as the AWS SDKs for Java and Go do.
const Sha256Digest& Signer::key_for(const SigningParams& params, std::string_view day) {
  // Compares every input of the derivation; leaving one out would return a stale key after that
  // input changed. The day must be the one in params.time, since the derivation reads the time
  // itself.
  if (!key_ || key_->day != day || key_->region != params.region ||
      key_->service != params.service || key_->secret_access_key != params.secret_access_key) {
    key_ = Key{params.secret_access_key, std::string(day), params.region, params.service,
               signing_key(params, Dates{amz_date(params.time)}, crypto_)};
  }
  // Refers to the cached entry, so it holds only until a call with other inputs replaces that
  // entry.
  return key_->key;
}

void Signer::sign(SigningRequest& request, const SigningParams& params) {
  const Dates dates{amz_date(params.time)};
  // Whatever an earlier signing added goes first, so a retried request can be signed again.
  erase_headers(request.headers, "authorization");
  // Left in place, an old date would be joined with the new one as a repeated header, "old,new",
  // and signed that way.
  erase_headers(request.headers, "x-amz-date");

  request.headers.push_back({"x-amz-date", dates.amz_date});
  // A value already present, from the caller or an earlier signing, is kept; a second one would be
  // joined to it with a comma.
  if (!has_header(request.headers, "x-amz-content-sha256")) {
    request.headers.push_back({"x-amz-content-sha256", request.payload_hash});
  }
  // Built once, after the headers above were added: the lines go into the hash and the names into
  // the Authorization header, so both describe the same set.
  const CanonicalHeaders headers = canonical_headers(request.headers);
  const std::string to_sign =
      string_to_sign(canonical_request(request, params, headers), params, dates, crypto_);
  const std::string sig =
      hex_lower(crypto_.hmac_sha256(as_view(key_for(params, dates.day())), to_sign));
  request.headers.push_back(
      {"Authorization", authorization_header(headers.names, params, dates, sig)});
}

// The temporary Signer starts without a key, so each call derives one; a Signer that is kept
// avoids this for repeated requests.
void sign_request(SigningRequest& request, const SigningParams& params) {
  Signer().sign(request, params);
}

}  // namespace s3
