// SPDX-License-Identifier: Apache-2.0
#include "s3/signer.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "s3/endpoint.h"  // append_uri_encoded
#include "text/ascii.h"

namespace s3 {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kScopeTerminator = "aws4_request";

// Never signed. authorization carries the signature itself; user-agent and x-amzn-trace-id are
// rewritten by proxies and tracing agents after signing (the AWS SDKs leave them out for that
// reason); connection, expect and transfer-encoding are hop-by-hop and may be changed or dropped
// on the way to S3.
constexpr std::array<std::string_view, 6> kUnsignedHeaders = {
    "authorization", "connection", "expect", "transfer-encoding", "user-agent", "x-amzn-trace-id"};

/// Appends the value trimmed, with every inner whitespace run as one space. Folded continuation
/// lines arrive as CRLF plus indentation, so they join with a single space too.
void append_header_value(std::string& out, std::string_view value) {
  if (std::none_of(value.begin(), value.end(), text::ascii::is_space)) {
    out += value;
    return;
  }
  bool pending_space = false;
  bool started = false;
  for (const char c : value) {
    if (text::ascii::is_space(c)) {
      pending_space = started;
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    started = true;
    out.push_back(c);
  }
}

bool is_signed_header(std::string_view name) {
  return std::none_of(
      kUnsignedHeaders.begin(), kUnsignedHeaders.end(),
      [name](std::string_view unsigned_name) { return text::ascii::iequals(name, unsigned_name); });
}

// Header names compared as their lower-case forms, byte by byte.
bool lower_less(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(text::ascii::to_lower(x)) <
           static_cast<unsigned char>(text::ascii::to_lower(y));
  });
}

void append_lower(std::string& out, std::string_view text) {
  const std::size_t at = out.size();
  out.resize(at + text.size());
  char* p = out.data() + at;
  for (const char c : text) *p++ = text::ascii::to_lower(c);
}

// Appends the canonical header lines ("name:value\n" per header name) to `lines` and the
// signed names ("a;b;c") to `names`, from one sorted list so they cannot disagree. `order` is
// scratch space, kept by the caller so that signing allocates nothing for it.
void append_canonical_headers(const std::vector<Header>& headers, std::vector<const Header*>& order,
                              std::string& lines, std::string& names) {
  order.clear();
  for (const Header& header : headers) {
    if (is_signed_header(header.name)) order.push_back(&header);
  }
  // A request has a handful of headers: an insertion sort, stable, so that repeated headers
  // keep the order they are sent in, and without the buffer std::stable_sort would allocate.
  for (std::size_t i = 1; i < order.size(); ++i) {
    for (std::size_t j = i; j > 0 && lower_less(order[j]->name, order[j - 1]->name); --j) {
      std::swap(order[j], order[j - 1]);
    }
  }
  for (std::size_t i = 0; i < order.size(); ++i) {
    const bool repeat = i > 0 && text::ascii::iequals(order[i]->name, order[i - 1]->name);
    if (repeat) {
      lines.back() = ',';  // replaces the previous line's '\n'
    } else {
      if (i > 0) names += ';';
      const std::size_t name_at = lines.size();
      append_lower(lines, order[i]->name);
      names.append(lines, name_at, lines.size() - name_at);
      lines += ':';
    }
    append_header_value(lines, order[i]->value);
    lines += '\n';
  }
}

struct CanonicalHeaders {
  std::string lines;
  std::string names;
};

CanonicalHeaders canonical_headers(const std::vector<Header>& headers) {
  CanonicalHeaders out;
  std::vector<const Header*> order;
  append_canonical_headers(headers, order, out.lines, out.names);
  return out;
}

// Where the encoded name and value of one query parameter lie in a scratch string.
struct EncodedParam {
  std::size_t name = 0;
  std::size_t name_size = 0;
  std::size_t value = 0;
  std::size_t value_size = 0;
};

// Names and values encoded into `scratch`, sorted by name then value, joined with "&".
void append_canonical_query(std::string& out, const std::vector<QueryParam>& query,
                            std::string& scratch, std::vector<EncodedParam>& params) {
  scratch.clear();
  params.clear();
  for (const QueryParam& param : query) {
    EncodedParam encoded;
    encoded.name = scratch.size();
    append_uri_encoded(scratch, param.name, true);
    encoded.name_size = scratch.size() - encoded.name;
    encoded.value = scratch.size();
    append_uri_encoded(scratch, param.value, true);
    encoded.value_size = scratch.size() - encoded.value;
    params.push_back(encoded);
  }
  const char* const text = scratch.data();
  const auto name = [&](const EncodedParam& p) {
    return std::string_view(text + p.name, p.name_size);
  };
  const auto value = [&](const EncodedParam& p) {
    return std::string_view(text + p.value, p.value_size);
  };
  std::sort(params.begin(), params.end(), [&](const EncodedParam& a, const EncodedParam& b) {
    const int by_name = name(a).compare(name(b));
    return by_name != 0 ? by_name < 0 : value(a) < value(b);
  });
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += '&';
    out += name(params[i]);
    out += '=';
    out += value(params[i]);
  }
}

/// Removes "." and ".." segments and empty segments ("//"), keeping a trailing slash.
std::string normalize_path(std::string_view path) {
  std::vector<std::string_view> segments;
  bool trailing_slash = false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    const bool last = end == path.size();
    if (segment == "..") {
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
  if (trailing_slash && !segments.empty()) out += '/';
  return out;
}

void append_canonical_uri(std::string& out, std::string_view path, const SigningParams& params) {
  if (path.empty()) path = "/";
  if (!params.normalize_path && !params.double_encode_path) {
    out += path;
    return;
  }
  std::string uri = params.normalize_path ? normalize_path(path) : std::string(path);
  if (params.double_encode_path) uri = uri_encode(uri, /*encode_slash=*/false);
  out += uri;
}

void append_credential_scope(std::string& out, std::string_view day, const SigningParams& params) {
  out += day;
  out += '/';
  out += params.region;
  out += '/';
  out += params.service;
  out += '/';
  out += kScopeTerminator;
}

// Sets the first header named `name` (in any case) to `name` and `value` and drops any later
// ones, or appends it. A header from an earlier signing keeps its place and its strings' room.
void set_header(std::vector<Header>& headers, std::string_view name, std::string_view value) {
  const auto named = [name](const Header& h) { return text::ascii::iequals(h.name, name); };
  const auto first = std::find_if(headers.begin(), headers.end(), named);
  if (first == headers.end()) {
    headers.push_back({std::string(name), std::string(value)});
    return;
  }
  first->name.assign(name);
  first->value.assign(value);
  headers.erase(std::remove_if(first + 1, headers.end(), named), headers.end());
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [name](const Header& h) { return text::ascii::iequals(h.name, name); });
}

// The scratch space of one signing; a Signer keeps it, so that its strings and lists keep
// their room from one request to the next.
struct Scratch {
  std::vector<const Header*> headers;
  std::string names;
  std::string encoded;
  std::vector<EncodedParam> params;
  std::string canonical;
  std::string to_sign;
  std::string date;
  std::string signature;
  std::string authorization;
};

// Where the canonical query string lies in the canonical request.
struct QueryPlace {
  std::size_t at = 0;
  std::size_t size = 0;
};

// Fills scratch.canonical, each part written in place, and scratch.names.
QueryPlace build_canonical_request(const SigningRequest& request, const SigningParams& params,
                                   Scratch& scratch) {
  std::string& out = scratch.canonical;
  out.clear();
  out += request.method;
  out += '\n';
  append_canonical_uri(out, request.path, params);
  out += '\n';
  QueryPlace query{out.size(), 0};
  append_canonical_query(out, request.query, scratch.encoded, scratch.params);
  query.size = out.size() - query.at;
  out += '\n';
  scratch.names.clear();
  append_canonical_headers(request.headers, scratch.headers, out, scratch.names);
  out += '\n';
  out += scratch.names;
  out += '\n';
  out += request.payload_hash;
  return query;
}

// "AWS4-HMAC-SHA256\n<date>\n<scope>\n": all of the string to sign but the request's hash, the
// same for every request signed in the same second.
void append_string_to_sign_prefix(std::string& out, std::string_view amz_date,
                                  const SigningParams& params) {
  out += kAlgorithm;
  out += '\n';
  out += amz_date;
  out += '\n';
  append_credential_scope(out, amz_date.substr(0, 8), params);
  out += '\n';
}

void build_string_to_sign(std::string& out, const Sha256Digest& canonical_hash,
                          std::string_view amz_date, const SigningParams& params) {
  out.clear();
  append_string_to_sign_prefix(out, amz_date, params);
  append_hex_lower(out, canonical_hash);
}

Sha256Digest signing_key(const SigningParams& params, std::string_view day) {
  const Sha256Digest date_key = hmac_sha256("AWS4" + params.secret_access_key, day);
  const Sha256Digest region_key = hmac_sha256(as_view(date_key), params.region);
  const Sha256Digest service_key = hmac_sha256(as_view(region_key), params.service);
  return hmac_sha256(as_view(service_key), kScopeTerminator);
}

void assign_authorization_header(std::string& out, std::string_view signed_names,
                                 const SigningParams& params, std::string_view day,
                                 std::string_view signature) {
  out.clear();
  out += kAlgorithm;
  out += " Credential=";
  out += params.access_key_id;
  out += '/';
  append_credential_scope(out, day, params);
  out += ", SignedHeaders=";
  out += signed_names;
  out += ", Signature=";
  out += signature;
}

}  // namespace

std::string canonical_query_string(const std::vector<QueryParam>& query) {
  std::string out;
  std::string scratch;
  std::vector<EncodedParam> params;
  append_canonical_query(out, query, scratch, params);
  return out;
}

std::string canonical_request(const SigningRequest& request, const SigningParams& params) {
  Scratch scratch;
  build_canonical_request(request, params, scratch);
  return std::move(scratch.canonical);
}

std::string string_to_sign(std::string_view canonical_request, const SigningParams& params) {
  std::string out;
  build_string_to_sign(out, sha256(canonical_request), amz_date(params.time), params);
  return out;
}

Sha256Digest signing_key(const SigningParams& params) {
  return signing_key(params, amz_date(params.time).substr(0, 8));
}

std::string signature(const Sha256Digest& key, std::string_view string_to_sign) {
  return hex_lower(hmac_sha256(as_view(key), string_to_sign));
}

std::string authorization_header(const SigningRequest& request, const SigningParams& params,
                                 std::string_view signature) {
  std::string out;
  assign_authorization_header(out, canonical_headers(request.headers).names, params,
                              amz_date(params.time).substr(0, 8), signature);
  return out;
}

struct Signer::State {
  Scratch scratch;
  // The key changes once a day per region, and deriving it is four HMAC runs, so the signer
  // keeps the last one, as the AWS SDKs for Java and Go do, with its pads hashed once.
  struct Key {
    std::string secret_access_key;
    std::string day;
    std::string region;
    std::string service;
    KeyedHmac hmac;
  };
  std::optional<Key> key;
  // The requests of one second share their string to sign up to the canonical request's hash,
  // so the HMAC resumes after that prefix: a hash block fewer per request.
  std::string prefix;
  std::string prefix_date;
  std::optional<KeyedHmac> after_prefix;

  // The HMAC that signs the canonical request's hash at `date` ("20150830T123600Z").
  const KeyedHmac& hmac_at(const SigningParams& params, std::string_view date) {
    const std::string_view day = date.substr(0, 8);
    if (!key || key->day != day || key->region != params.region || key->service != params.service ||
        key->secret_access_key != params.secret_access_key) {
      const Sha256Digest derived = signing_key(params, day);
      key.emplace(Key{params.secret_access_key, std::string(day), params.region, params.service,
                      KeyedHmac(as_view(derived))});
      after_prefix.reset();
    }
    if (!after_prefix || prefix_date != date) {
      prefix.clear();
      append_string_to_sign_prefix(prefix, date, params);
      after_prefix.emplace(key->hmac.after(prefix));
      prefix_date.assign(date);
    }
    return *after_prefix;
  }
};

Signer::Signer() : state_(std::make_unique<State>()) {}
Signer::~Signer() = default;
Signer::Signer(Signer&&) noexcept = default;
Signer& Signer::operator=(Signer&&) noexcept = default;

void Signer::sign(SigningRequest& request, const SigningParams& params) {
  Scratch& scratch = state_->scratch;
  assign_amz_date(scratch.date, params.time);
  const std::string_view date = scratch.date;
  const std::string_view day = date.substr(0, 8);
  // Whatever an earlier signing added is replaced, so a retried request can be signed again.
  set_header(request.headers, "x-amz-date", date);
  if (!has_header(request.headers, "x-amz-content-sha256")) {
    request.headers.push_back({"x-amz-content-sha256", request.payload_hash});
  }
  const QueryPlace query = build_canonical_request(request, params, scratch);
  // The string to sign is the prefix the HMAC has taken already and this hash.
  const KeyedHmac& hmac = state_->hmac_at(params, date);
  scratch.to_sign.clear();
  append_hex_lower(scratch.to_sign, sha256(scratch.canonical));
  scratch.signature.clear();
  append_hex_lower(scratch.signature, hmac(scratch.to_sign));
  assign_authorization_header(scratch.authorization, scratch.names, params, day, scratch.signature);
  set_header(request.headers, "Authorization", scratch.authorization);
  request.signed_query.assign(scratch.canonical, query.at, query.size);
}

void sign_request(SigningRequest& request, const SigningParams& params) {
  Signer().sign(request, params);
}

}  // namespace s3
