// SPDX-License-Identifier: Apache-2.0
#include "support/sigv4_check.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "s3/crypto.h"
#include "s3/endpoint.h"
#include "s3/signer.h"
#include "support/query.h"
#include "text/ascii.h"

// The server side of SigV4, written apart from the signer's header handling so that the two
// disagreeing shows up as a failed request. It trusts nothing the client computed: the query is
// decoded from the wire and encoded again, the headers are taken from SignedHeaders only, and the
// body is hashed here. Which headers get signed is the client's choice, as it is for S3.

namespace corvane_test {
namespace {

using Reason = std::optional<std::string>;

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::vector<std::string_view> values_of(const std::vector<s3::Header>& headers,
                                        std::string_view lower_name) {
  std::vector<std::string_view> values;
  for (const s3::Header& header : headers) {
    if (text::ascii::to_lower(header.name) == lower_name) values.push_back(header.value);
  }
  return values;
}

/// A header value as it is signed: trimmed, whitespace runs (folded lines included) as one space.
std::string canonical_value(std::string_view value) {
  std::string out;
  bool gap = false;
  for (const char c : value) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      gap = !out.empty();
    } else {
      if (gap) out.push_back(' ');
      gap = false;
      out.push_back(c);
    }
  }
  return out;
}

std::optional<int> number(std::string_view digits) {
  int value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

/// "20130524T000000Z" -> the instant, or nullopt when it is not exactly that shape.
std::optional<std::chrono::sys_seconds> parse_amz_date(std::string_view text) {
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return std::nullopt;
  if (!std::all_of(text.begin(), text.begin() + 8, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const auto year = number(text.substr(0, 4));
  const auto month = number(text.substr(4, 2));
  const auto day = number(text.substr(6, 2));
  const auto hour = number(text.substr(9, 2));
  const auto minute = number(text.substr(11, 2));
  const auto second = number(text.substr(13, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{*year},
                                         std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  return std::chrono::sys_days{date} + std::chrono::hours{*hour} + std::chrono::minutes{*minute} +
         std::chrono::seconds{*second};
}

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

struct Authorization {
  std::string_view credential;
  std::string_view signed_headers;
  std::string_view signature;
};

Reason parse_authorization(std::string_view value, Authorization& out) {
  constexpr std::string_view kPrefix = "AWS4-HMAC-SHA256 ";
  if (!value.starts_with(kPrefix)) return "Authorization is not AWS4-HMAC-SHA256";
  value.remove_prefix(kPrefix.size());
  // S3 takes the three parts separated by "," with or without a following space.
  for (const std::string_view raw : split(value, ',')) {
    const std::string_view part = text::ascii::trim(raw, text::ascii::kSpaceAndTab);
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos)
      return "malformed Authorization part '" + std::string(part) + "'";
    const std::string_view key = part.substr(0, eq);
    std::string_view* slot = key == "Credential"      ? &out.credential
                             : key == "SignedHeaders" ? &out.signed_headers
                             : key == "Signature"     ? &out.signature
                                                      : nullptr;
    if (slot == nullptr) return "unknown Authorization part '" + std::string(key) + "'";
    if (!slot->empty()) return "Authorization repeats " + std::string(key);
    *slot = part.substr(eq + 1);
    if (slot->empty()) return "Authorization has an empty " + std::string(key);
  }
  if (out.credential.empty()) return "Authorization lacks Credential";
  if (out.signed_headers.empty()) return "Authorization lacks SignedHeaders";
  if (out.signature.empty()) return "Authorization lacks Signature";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_sigv4(std::string_view method, std::string_view target,
                                       const std::vector<s3::Header>& headers,
                                       std::string_view body, std::string_view access_key_id,
                                       std::string_view secret_access_key) {
  const std::vector<std::string_view> authorizations = values_of(headers, "authorization");
  if (authorizations.empty()) return "missing Authorization header";
  if (authorizations.size() > 1) return "more than one Authorization header";
  Authorization auth;
  if (Reason bad = parse_authorization(authorizations.front(), auth)) return bad;

  // Credential=<key id>/<yyyymmdd>/<region>/<service>/aws4_request
  const std::vector<std::string_view> scope = split(auth.credential, '/');
  if (scope.size() != 5) return "malformed Credential '" + std::string(auth.credential) + "'";
  if (scope[0] != access_key_id) return "unknown access key id '" + std::string(scope[0]) + "'";
  if (scope[4] != "aws4_request") return "credential scope does not end in aws4_request";
  if (scope[2].empty() || scope[3].empty()) return "credential scope lacks region or service";

  const std::vector<std::string_view> dates = values_of(headers, "x-amz-date");
  if (dates.size() != 1) return "expected exactly one x-amz-date header";
  const std::optional<std::chrono::sys_seconds> time = parse_amz_date(dates.front());
  if (!time) return "malformed x-amz-date '" + std::string(dates.front()) + "'";
  if (scope[1] != dates.front().substr(0, 8))
    return "credential scope date does not match x-amz-date";

  const std::vector<std::string_view> signed_names = split(auth.signed_headers, ';');
  for (std::size_t i = 0; i < signed_names.size(); ++i) {
    if (signed_names[i].empty() || text::ascii::to_lower(signed_names[i]) != signed_names[i] ||
        (i > 0 && signed_names[i - 1] >= signed_names[i])) {
      return "SignedHeaders is not a sorted list of lower-case names";
    }
  }
  const auto is_signed = [&](std::string_view name) {
    return std::find(signed_names.begin(), signed_names.end(), name) != signed_names.end();
  };
  for (const std::string_view required : {"host", "x-amz-content-sha256", "x-amz-date"}) {
    if (!is_signed(required)) return "SignedHeaders lacks " + std::string(required);
  }
  // S3 refuses x-amz-* headers the signature does not cover.
  for (const s3::Header& header : headers) {
    const std::string name = text::ascii::to_lower(header.name);
    if (name.starts_with("x-amz-") && !is_signed(name)) return name + " present but not signed";
  }

  const std::vector<std::string_view> content_hashes = values_of(headers, "x-amz-content-sha256");
  if (content_hashes.size() != 1) return "expected exactly one x-amz-content-sha256 header";
  if (content_hashes.front() != s3::sha256_hex(body)) {
    return "x-amz-content-sha256 does not match the body";
  }
  if (auth.signature.size() != 64 || !is_lower_hex(auth.signature)) {
    return "Signature is not 64 lower-case hex digits";
  }

  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view raw_query =
      question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
  if (!path.starts_with('/')) return "request-target is not an absolute path";
  // S3 signs the path as received; a client that leaves bytes unencoded (or uses lower-case
  // hex) gets a path that proxies and S3 may see differently, so it is refused here.
  if (s3::uri_encode(corvane_test::uri_decode(path), /*encode_slash=*/false) != path) {
    return "path is not percent-encoded canonically";
  }
  // On the wire S3 reads a raw "+" in the query as a space (form encoding), so a client that
  // signs "%2B" but sends "+" fails here as it would there.
  std::string query;
  for (const char c : raw_query) {
    if (c == '+') {
      query += "%20";
    } else {
      query.push_back(c);
    }
  }

  std::string canonical(method);
  canonical += '\n';
  canonical += path;
  canonical += '\n';
  canonical += s3::canonical_query_string(corvane_test::parse_query(query));
  canonical += '\n';
  for (const std::string_view name : signed_names) {
    const std::vector<std::string_view> values = values_of(headers, name);
    if (values.empty()) return "signed header " + std::string(name) + " is not in the request";
    canonical += name;
    canonical += ':';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) canonical += ',';
      canonical += canonical_value(values[i]);
    }
    canonical += '\n';
  }
  canonical += '\n';
  canonical += auth.signed_headers;
  canonical += '\n';
  canonical += content_hashes.front();

  s3::SigningParams params;
  params.access_key_id = std::string(access_key_id);
  params.secret_access_key = std::string(secret_access_key);
  params.region = std::string(scope[2]);
  params.service = std::string(scope[3]);
  params.time = *time;
  const std::string expected =
      s3::signature(s3::signing_key(params), s3::string_to_sign(canonical, params));
  if (expected != auth.signature) return "signature mismatch";
  return std::nullopt;
}

}  // namespace corvane_test
