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

// One query parameter as given and as encoded.
struct EncodedParam {
  std::string name;
  std::string value;
  std::string encoded_name;
  std::string encoded_value;
};

// The query parameters of the last request signed, each encoded, in the request's order, and
// their sorted order. A parameter that has not changed (all but the token, page after page) is
// not encoded again, and while the names stay the same and differ from each other, the values
// cannot change the order, so it is not sorted again.
struct EncodedQuery {
  std::vector<EncodedParam> params;        // the last request's first, then room
  std::vector<const EncodedParam*> order;  // the last request's, sorted
  bool ordered_by_names = false;           // no two of its names the same
};

// Whether `kept` differs from `text`; if so, it becomes `text` and `encoded` its encoding.
bool encode_if_changed(std::string_view text, std::string& kept, std::string& encoded) {
  if (kept == text) return false;
  kept.assign(text);
  encoded.clear();
  append_uri_encoded(encoded, text, /*encode_slash=*/true);
  return true;
}

bool encoded_less(const EncodedParam* a, const EncodedParam* b) {
  const int by_name = a->encoded_name.compare(b->encoded_name);
  return by_name != 0 ? by_name < 0 : a->encoded_value < b->encoded_value;
}

// Names and values encoded, sorted by name then value, joined with "&".
void append_canonical_query(std::string& out, const std::vector<QueryParam>& query,
                            EncodedQuery& kept) {
  std::vector<EncodedParam>& params = kept.params;
  std::vector<const EncodedParam*>& order = kept.order;
  // Another count sorts again; so the list, which the order points into, grows only then.
  bool same_names = order.size() == query.size();
  if (params.size() < query.size()) params.resize(query.size());
  for (std::size_t i = 0; i < query.size(); ++i) {
    EncodedParam& param = params[i];
    if (encode_if_changed(query[i].name, param.name, param.encoded_name)) same_names = false;
    encode_if_changed(query[i].value, param.value, param.encoded_value);
  }
  if (!same_names || !kept.ordered_by_names) {
    order.clear();
    for (std::size_t i = 0; i < query.size(); ++i) order.push_back(&params[i]);
    // A handful of parameters: an insertion sort, which allocates nothing.
    for (std::size_t i = 1; i < order.size(); ++i) {
      for (std::size_t j = i; j > 0 && encoded_less(order[j], order[j - 1]); --j) {
        std::swap(order[j], order[j - 1]);
      }
    }
    kept.ordered_by_names = std::adjacent_find(order.begin(), order.end(), [](auto* a, auto* b) {
                              return a->encoded_name == b->encoded_name;
                            }) == order.end();
  }
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i > 0) out += '&';
    out += order[i]->encoded_name;
    out += '=';
    out += order[i]->encoded_value;
  }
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

// Header names are compared in any case; the names signing writes itself come back as it wrote
// them, and comparing bytes is quicker, so that is tried first.
bool same_name(std::string_view a, std::string_view b) {
  return a == b || text::ascii::iequals(a, b);
}

// The value of the first header named `name` (in any case), whose name becomes `name`, with any
// later ones dropped; a new header at the end if there is none. A header from an earlier signing
// keeps its place and its strings' room.
std::string& header_value(std::vector<Header>& headers, std::string_view name) {
  const auto named = [name](const Header& h) { return same_name(h.name, name); };
  const auto first = std::find_if(headers.begin(), headers.end(), named);
  if (first == headers.end()) return headers.emplace_back(Header{std::string(name), {}}).value;
  if (first->name != name) first->name.assign(name);
  headers.erase(std::remove_if(first + 1, headers.end(), named), headers.end());
  return first->value;
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [name](const Header& h) { return same_name(h.name, name); });
}

// The canonical header lines and signed names of the last request signed, with the headers they
// came from. A client's next request has the same headers but for x-amz-date's value (and the
// signature, which is not signed), so its lines are these with the date written again.
struct HeaderMemo {
  std::vector<Header> headers;  // as last signed; x-amz-date's and Authorization's values unused
  std::string lines;            // "name:value\n" per signed header name
  std::string names;            // "a;b;c"
  std::size_t date_at = std::string::npos;  // x-amz-date's value in `lines`
  std::size_t date_size = 0;

  // The two headers signing sets; x-amz-date's value is written into `lines` at date_at, and
  // Authorization is never signed.
  static bool set_by_signing(std::string_view name) {
    return name == "x-amz-date" || name == "Authorization";
  }

  bool fits(const std::vector<Header>& now, std::string_view date) const {
    if (date_at == std::string::npos || date.size() != date_size || now.size() != headers.size()) {
      return false;
    }
    for (std::size_t i = 0; i < now.size(); ++i) {
      if (now[i].name != headers[i].name) return false;
      if (!set_by_signing(now[i].name) && now[i].value != headers[i].value) return false;
    }
    return true;
  }

  // Builds the lines and names of `now`, whose x-amz-date is `date`.
  void build(const std::vector<Header>& now, std::string_view date,
             std::vector<const Header*>& order) {
    lines.clear();
    names.clear();
    append_canonical_headers(now, order, lines, names);
    headers.assign(now.begin(), now.end());
    // The date has no white space to fold, so it stands in its line as given; anything else
    // there (which signing does not make) leaves the memo unused.
    date_at = value_at(lines, "x-amz-date:");
    date_size = date.size();
    if (date_at != std::string::npos && lines.compare(date_at, date_size, date) != 0) {
      date_at = std::string::npos;
    }
  }

  // Where the value in the line that starts with `name_colon` begins, or npos.
  static std::size_t value_at(std::string_view lines, std::string_view name_colon) {
    for (std::size_t at = 0; at < lines.size();) {
      if (lines.compare(at, name_colon.size(), name_colon) == 0) return at + name_colon.size();
      at = lines.find('\n', at);
      if (at == std::string_view::npos) break;
      ++at;
    }
    return std::string_view::npos;
  }

  void write_date(std::string_view date) { lines.replace(date_at, date.size(), date); }
};

// The scratch space of one signing; a Signer keeps it, so that its strings and lists keep
// their room from one request to the next.
struct Scratch {
  std::vector<const Header*> headers;
  EncodedQuery query;
  HeaderMemo memo;
  std::string canonical;
  std::string to_sign;
  std::string date;  // the X-Amz-Date form of date_time
  std::chrono::sys_seconds date_time{};
};

// Where the canonical query string lies in the canonical request.
struct QueryPlace {
  std::size_t at = 0;
  std::size_t size = 0;
};

// Up to the query: "GET\n/path\n".
void append_method_and_uri(std::string& out, const SigningRequest& request,
                           const SigningParams& params) {
  out += request.method;
  out += '\n';
  append_canonical_uri(out, request.path, params);
  out += '\n';
}

// After the query: "\nheader lines\nsigned names\npayload hash".
void append_headers_and_payload(std::string& out, std::string_view lines, std::string_view names,
                                const SigningRequest& request) {
  out += '\n';
  out += lines;
  out += '\n';
  out += names;
  out += '\n';
  out += request.payload_hash;
}

// Fills scratch.canonical, each part written in place, and scratch.memo, for a request whose
// x-amz-date is `date`.
QueryPlace build_canonical_request(const SigningRequest& request, const SigningParams& params,
                                   std::string_view date, Scratch& scratch) {
  std::string& out = scratch.canonical;
  out.clear();
  append_method_and_uri(out, request, params);
  QueryPlace query{out.size(), 0};
  append_canonical_query(out, request.query, scratch.query);
  query.size = out.size() - query.at;
  HeaderMemo& memo = scratch.memo;
  if (memo.fits(request.headers, date)) {
    memo.write_date(date);
  } else {
    memo.build(request.headers, date, scratch.headers);
  }
  append_headers_and_payload(out, memo.lines, memo.names, request);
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

// The Authorization value up to the signed names: the same for every request under one key.
void append_credential(std::string& out, const SigningParams& params, std::string_view day) {
  out += kAlgorithm;
  out += " Credential=";
  out += params.access_key_id;
  out += '/';
  append_credential_scope(out, day, params);
  out += ", SignedHeaders=";
}

// The rest of the Authorization value but the signature.
void append_signed_names(std::string& out, std::string_view signed_names) {
  out += signed_names;
  out += ", Signature=";
}

}  // namespace

std::string canonical_query_string(const std::vector<QueryParam>& query) {
  std::string out;
  EncodedQuery kept;
  append_canonical_query(out, query, kept);
  return out;
}

std::string canonical_request(const SigningRequest& request, const SigningParams& params) {
  std::string out;
  append_method_and_uri(out, request, params);
  out += canonical_query_string(request.query);
  const CanonicalHeaders headers = canonical_headers(request.headers);
  append_headers_and_payload(out, headers.lines, headers.names, request);
  return out;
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
  append_credential(out, params, amz_date(params.time).substr(0, 8));
  append_signed_names(out, canonical_headers(request.headers).names);
  out += signature;
  return out;
}

struct Signer::State {
  Scratch scratch;
  // The key changes once a day per region, and deriving it is four HMAC runs, so the signer
  // keeps the last one, as the AWS SDKs for Java and Go do, with its pads hashed once.
  struct Key {
    std::string access_key_id;
    std::string secret_access_key;
    std::string day;
    std::string region;
    std::string service;
    KeyedHmac hmac;
    std::string credential;  // the Authorization value's start, which names the key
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
        key->secret_access_key != params.secret_access_key ||
        key->access_key_id != params.access_key_id) {
      const Sha256Digest derived = signing_key(params, day);
      key.emplace(Key{params.access_key_id,
                      params.secret_access_key,
                      std::string(day),
                      params.region,
                      params.service,
                      KeyedHmac(as_view(derived)),
                      {}});
      append_credential(key->credential, params, day);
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
  if (scratch.date.empty() || scratch.date_time != params.time) {
    assign_amz_date(scratch.date, params.time);
    scratch.date_time = params.time;
  }
  const std::string_view date = scratch.date;
  // Whatever an earlier signing added is replaced, so a retried request can be signed again.
  header_value(request.headers, "x-amz-date").assign(date);
  if (!has_header(request.headers, "x-amz-content-sha256")) {
    request.headers.push_back({"x-amz-content-sha256", request.payload_hash});
  }
  const QueryPlace query = build_canonical_request(request, params, date, scratch);
  // The string to sign is the prefix the HMAC has taken already and this hash.
  const KeyedHmac& hmac = state_->hmac_at(params, date);
  scratch.to_sign.clear();
  append_hex_lower(scratch.to_sign, sha256(scratch.canonical));
  std::string& authorization = header_value(request.headers, "Authorization");
  authorization.assign(state_->key->credential);
  append_signed_names(authorization, scratch.memo.names);
  append_hex_lower(authorization, hmac(scratch.to_sign));
  request.signed_query.assign(scratch.canonical, query.at, query.size);
}

// The temporary Signer starts without a key, so each call derives one; a Signer that is kept
// avoids this for repeated requests.
void sign_request(SigningRequest& request, const SigningParams& params) {
  Signer().sign(request, params);
}

}  // namespace s3
