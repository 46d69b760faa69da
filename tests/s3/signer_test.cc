// SPDX-License-Identifier: Apache-2.0
#include "s3/signer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "s3/crypto.h"
#include "s3/endpoint.h"
#include "support/query.h"
#include "support/sigv4_check.h"

namespace s3 {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// --- Reading the vector files -------------------------------------------------------------

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  std::ostringstream text;
  text << in.rdbuf();
  std::string out = text.str();
  std::erase(out, '\r');
  return out;
}

struct WireRequest {
  std::string method;
  std::string target;  // path?query
  std::vector<Header> headers;
  std::string body;
};

/// request.txt and header-signed-request.txt: request line, "Name:value" headers whose
/// continuation lines start with whitespace, a blank line, the body.
WireRequest parse_request(std::string_view text) {
  WireRequest out;
  const std::size_t line_end = std::min(text.find('\n'), text.size());
  const std::string_view request_line = text.substr(0, line_end);
  // The target may hold a raw space (get-space-*), so it runs from the first to the last space.
  const std::size_t first_space = request_line.find(' ');
  const std::size_t last_space = request_line.rfind(' ');
  out.method = request_line.substr(0, first_space);
  out.target = request_line.substr(first_space + 1, last_space - first_space - 1);
  std::size_t pos = line_end + 1;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) {
      if (pos < text.size()) out.body = text.substr(pos);
      break;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      out.headers.back().value += '\n';  // the fold stays in the value, as a server receives it
      out.headers.back().value += line;
      continue;
    }
    const std::size_t colon = line.find(':');
    out.headers.push_back(
        {std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))});
  }
  return out;
}

/// The raw value after "key": in context.json: a string's contents or a bare literal. The files
/// hold each key once and no escaped quotes, which is all this needs to handle.
std::optional<std::string> json_value(std::string_view json, std::string_view key) {
  const std::string quoted = "\"" + std::string(key) + "\"";
  std::size_t at = json.find(quoted);
  if (at == std::string_view::npos) return std::nullopt;
  at = json.find_first_not_of(" \t\n", at + quoted.size());
  if (at == std::string_view::npos || json[at] != ':') return std::nullopt;
  at = json.find_first_not_of(" \t\n", at + 1);
  if (at == std::string_view::npos) return std::nullopt;
  if (json[at] == '"') {
    const std::size_t close = json.find('"', at + 1);
    return std::string(json.substr(at + 1, close - at - 1));
  }
  const std::size_t end = json.find_first_of(",} \t\n", at);
  return std::string(json.substr(at, end - at));
}

struct VectorContext {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> token;
  std::string region;
  std::string service;
  std::chrono::sys_seconds time;
  bool normalize = false;
  bool sign_body = false;
  bool omit_session_token = false;
  bool double_uri_encode = false;
};

std::chrono::sys_seconds parse_timestamp(const std::string& text) {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  EXPECT_EQ(
      std::sscanf(text.c_str(), "%d-%u-%uT%d:%d:%dZ", &year, &month, &day, &hour, &minute, &second),
      6)
      << text;
  return std::chrono::sys_days{std::chrono::year{year} / std::chrono::month{month} /
                               std::chrono::day{day}} +
         std::chrono::hours{hour} + std::chrono::minutes{minute} + std::chrono::seconds{second};
}

VectorContext parse_context(std::string_view json) {
  VectorContext out;
  out.access_key_id = json_value(json, "access_key_id").value_or("");
  out.secret_access_key = json_value(json, "secret_access_key").value_or("");
  out.token = json_value(json, "token");
  out.region = json_value(json, "region").value_or("");
  out.service = json_value(json, "service").value_or("");
  out.time = parse_timestamp(json_value(json, "timestamp").value_or(""));
  out.normalize = json_value(json, "normalize") == "true";
  out.sign_body = json_value(json, "sign_body") == "true";
  out.omit_session_token = json_value(json, "omit_session_token") == "true";
  // The generic suite's own harness double-encodes every case; the S3 cases say false.
  out.double_uri_encode = json_value(json, "double_uri_encode").value_or("true") == "true";
  return out;
}

SigningParams params_for(const VectorContext& context) {
  SigningParams params;
  params.access_key_id = context.access_key_id;
  params.secret_access_key = context.secret_access_key;
  params.region = context.region;
  params.service = context.service;
  params.time = context.time;
  params.normalize_path = context.normalize;
  params.double_encode_path = context.double_uri_encode;
  return params;
}

/// The request-target as a client puts it on the wire. The generic suite's paths are taken as
/// they stand (its double encoding turns them into the canonical form); the S3 cases write the
/// object key as it reads ("/test$file.text"), which a client sends encoded once.
std::string wire_target(std::string_view target, const VectorContext& context) {
  if (context.double_uri_encode) return std::string(target);
  const std::size_t question = target.find('?');
  std::string out = uri_encode(target.substr(0, question), /*encode_slash=*/false);
  if (question != std::string_view::npos) out += target.substr(question);
  return out;
}

SigningRequest signing_request_for(const WireRequest& wire, const VectorContext& context) {
  const std::string target = wire_target(wire.target, context);
  const std::size_t question = target.find('?');
  SigningRequest request;
  request.method = wire.method;
  request.path = target.substr(0, question);
  if (question != std::string::npos)
    request.query = corvane_test::parse_query(target.substr(question + 1));
  request.headers = wire.headers;
  request.payload_hash = sha256_hex(wire.body);
  return request;
}

bool has_header(const std::vector<Header>& headers, std::string_view lower_name) {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) {
    std::string name = h.name;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name == lower_name;
  });
}

std::vector<std::string_view> values_of(const std::vector<Header>& headers, std::string_view name) {
  std::vector<std::string_view> values;
  for (const Header& h : headers) {
    if (h.name == name) values.push_back(h.value);
  }
  return values;
}

std::vector<std::string> header_lines(const std::vector<Header>& headers) {
  std::vector<std::string> lines;
  for (const Header& h : headers) lines.push_back(h.name + ": " + h.value);
  return lines;
}

/// The Authorization value of header-signed-request.txt.
std::string expected_authorization(const WireRequest& signed_request) {
  for (const Header& header : signed_request.headers) {
    if (header.name == "Authorization") return header.value;
  }
  ADD_FAILURE() << "no Authorization line";
  return {};
}

// --- The vector harness -------------------------------------------------------------------

constexpr std::string_view kSuites[] = {"v4", "s3-docs-examples", "derived-s3-listobjectsv2"};

struct VectorCase {
  std::string suite;
  std::string name;

  fs::path dir() const { return fs::path(CORVANE_SIGV4_VECTORS) / suite / name; }
  VectorContext context() const { return parse_context(read_text(dir() / "context.json")); }
};

void PrintTo(const VectorCase& c, std::ostream* os) { *os << c.suite << '/' << c.name; }

std::vector<VectorCase> header_cases() {
  std::vector<VectorCase> cases;
  for (const std::string_view suite : kSuites) {
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator(fs::path(CORVANE_SIGV4_VECTORS) / suite, error)) {
      if (fs::exists(entry.path() / "header-canonical-request.txt")) {
        cases.push_back({std::string(suite), entry.path().filename().string()});
      }
    }
  }
  std::sort(cases.begin(), cases.end(), [](const VectorCase& a, const VectorCase& b) {
    return std::tie(a.suite, a.name) < std::tie(b.suite, b.name);
  });
  return cases;
}

/// Cases whose signed request carries a signed x-amz-content-sha256, as every S3 request does,
/// and no session token, which the signer never adds: sign_request and the server check apply
/// to them whole.
std::vector<VectorCase> full_request_cases() {
  std::vector<VectorCase> cases = header_cases();
  std::erase_if(cases, [](const VectorCase& c) {
    const VectorContext context = c.context();
    return !context.sign_body || context.token;
  });
  return cases;
}

std::string case_name(const testing::TestParamInfo<VectorCase>& info) {
  std::string name = info.param.suite + "_" + info.param.name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

TEST(SigV4Vectors, EverySuiteIsPresent) {
  const std::vector<VectorCase> cases = header_cases();
  for (const std::string_view suite : kSuites) {
    EXPECT_TRUE(std::any_of(cases.begin(), cases.end(),
                            [&](const VectorCase& c) { return c.suite == suite; }))
        << "no cases under " << CORVANE_SIGV4_VECTORS << "/" << suite;
  }
}

class SigV4Vector : public testing::TestWithParam<VectorCase> {};

TEST_P(SigV4Vector, MatchesEveryHeaderStage) {
  const fs::path dir = GetParam().dir();
  const VectorContext context = GetParam().context();
  const SigningParams params = params_for(context);
  SigningRequest request =
      signing_request_for(parse_request(read_text(dir / "request.txt")), context);

  // What the suite's signer adds before signing (the S3 cases already carry both x-amz headers).
  if (!has_header(request.headers, "x-amz-date")) {
    request.headers.push_back({"X-Amz-Date", amz_date(params.time)});
  }
  if (context.token && !context.omit_session_token) {
    request.headers.push_back({"X-Amz-Security-Token", *context.token});
  }
  if (context.sign_body && !has_header(request.headers, "x-amz-content-sha256")) {
    request.headers.push_back({"x-amz-content-sha256", request.payload_hash});
  }

  const std::string canonical = canonical_request(request, params);
  ASSERT_EQ(canonical, read_text(dir / "header-canonical-request.txt"))
      << "stage 1: canonical request";
  const std::string to_sign = string_to_sign(canonical, params);
  ASSERT_EQ(to_sign, read_text(dir / "header-string-to-sign.txt")) << "stage 2: string to sign";
  const std::string sig = signature(signing_key(params), to_sign);
  ASSERT_EQ(sig, read_text(dir / "header-signature.txt")) << "stage 3: signature";
  EXPECT_EQ(authorization_header(request, params, sig),
            expected_authorization(parse_request(read_text(dir / "header-signed-request.txt"))))
      << "stage 4: Authorization";
}

INSTANTIATE_TEST_SUITE_P(AllSuites, SigV4Vector, testing::ValuesIn(header_cases()), case_name);

class SigV4FullRequestVector : public testing::TestWithParam<VectorCase> {};

TEST_P(SigV4FullRequestVector, SignRequestGivesThePublishedAuthorization) {
  const fs::path dir = GetParam().dir();
  const VectorContext context = GetParam().context();
  SigningParams params = params_for(context);
  SigningRequest request =
      signing_request_for(parse_request(read_text(dir / "request.txt")), context);

  sign_request(request, params);

  EXPECT_THAT(values_of(request.headers, "Authorization"),
              testing::ElementsAre(expected_authorization(
                  parse_request(read_text(dir / "header-signed-request.txt")))));
}

TEST_P(SigV4FullRequestVector, ServerCheckAcceptsThePublishedSignedRequest) {
  const VectorContext context = GetParam().context();
  const WireRequest wire = parse_request(read_text(GetParam().dir() / "header-signed-request.txt"));

  EXPECT_EQ(corvane_test::check_sigv4(wire.method, wire_target(wire.target, context), wire.headers,
                                      wire.body, context.access_key_id, context.secret_access_key),
            std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(SignedBody, SigV4FullRequestVector,
                         testing::ValuesIn(full_request_cases()), case_name);

TEST(SigV4Vectors, OneSignerSignsEveryVectorInTurn) {
  // A signer keeps what it derived from the last request; each vector follows another, in both
  // orders, and must still come out as published.
  std::vector<VectorCase> cases = full_request_cases();
  ASSERT_FALSE(cases.empty());
  const std::size_t count = cases.size();
  cases.insert(cases.end(), cases.rbegin(), cases.rend());
  Signer signer;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const VectorCase& c = cases[i];
    SCOPED_TRACE(c.suite + "/" + c.name + (i < count ? "" : ", in reverse"));
    const VectorContext context = c.context();
    SigningRequest request =
        signing_request_for(parse_request(read_text(c.dir() / "request.txt")), context);
    signer.sign(request, params_for(context));
    EXPECT_THAT(values_of(request.headers, "Authorization"),
                testing::ElementsAre(expected_authorization(
                    parse_request(read_text(c.dir() / "header-signed-request.txt")))));
  }
}

// --- Crypto -------------------------------------------------------------------------------

TEST(Crypto, Sha256MatchesKnownDigests) {
  EXPECT_EQ(sha256_hex(""), kEmptyPayloadSha256);
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, HmacSha256MatchesReferenceValues) {
  struct Case {
    std::string_view name;
    std::string key;
    std::string data;
    std::string_view mac;
  };
  // RFC 4231 cases 1, 2 and 6, and keys either side of the 64-byte block where the key stops
  // being used as is and gets hashed first.
  const Case cases[] = {
      {"rfc4231-1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"rfc4231-2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"rfc4231-6", std::string(131, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"empty key", "", "message",
       "eb08c1f56d5ddee07f7bdf80468083da06b64cf4fac64fe3a90883df5feacae4"},
      {"64-byte key", std::string(64, 'k'), "message",
       "890f3a16e0ca0aaa3bf180f70fa8e3970b3fd6505e98fde157988dcc19d1685c"},
      {"65-byte key", std::string(65, 'k'), "message",
       "0c256505306af48015530c139bb7add5ad7a6a9291cd511278a067e765816fbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex_lower(hmac_sha256(c.key, c.data)), c.mac);
    // A kept key starts every message from the same pads.
    KeyedHmac keyed(c.key);
    EXPECT_EQ(hex_lower(keyed(c.data)), c.mac);
    EXPECT_EQ(hex_lower(keyed(c.data)), c.mac);
  }
}

TEST(Crypto, HmacAfterAPrefixIsTheHmacOfTheWholeMessage) {
  const std::string key = "key";
  const std::string message(200, 'm');
  const KeyedHmac keyed(key);
  // Split before, at and after the ends of the first blocks, which the prefix's state holds.
  for (const std::size_t split : {0u, 1u, 55u, 63u, 64u, 65u, 127u, 128u, 129u, 200u}) {
    SCOPED_TRACE(split);
    const KeyedHmac after = keyed.after(std::string_view(message).substr(0, split));
    EXPECT_EQ(after(std::string_view(message).substr(split)), hmac_sha256(key, message));
  }
  EXPECT_EQ(keyed(message), hmac_sha256(key, message));  // the key's own state is left alone
}

TEST(Crypto, HexLowerKeepsEveryByte) {
  EXPECT_EQ(hex_lower(std::string_view("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(hex_lower(""), "");
}

// --- Signer pieces ------------------------------------------------------------------------

SigningParams s3_docs_params() {
  SigningParams params;
  params.access_key_id = "AKIAIOSFODNN7EXAMPLE";
  params.secret_access_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  params.region = "us-east-1";
  params.time = std::chrono::sys_days{std::chrono::year{2013} / 5 / 24};
  return params;
}

TEST(SigningKey, MatchesTheS3DocumentationCheckValue) {
  EXPECT_EQ(hex_lower(signing_key(s3_docs_params())),
            "dbb893acc010964918f1fd433add87c70e8b0db6be30c1fbeafefa5ec6ba8378");
}

TEST(AmzDate, FormatsUtcWithoutSeparators) {
  using namespace std::chrono;
  EXPECT_EQ(amz_date(sys_days{year{2015} / 8 / 30} + hours{12} + minutes{36}), "20150830T123600Z");
  EXPECT_EQ(amz_date(sys_seconds{}), "19700101T000000Z");
  EXPECT_EQ(amz_date(sys_days{year{2024} / 2 / 29} + hours{23} + minutes{59} + seconds{59}),
            "20240229T235959Z");
}

TEST(ParseQuery, SplitsAndPercentDecodes) {
  struct Case {
    std::string_view query;
    std::vector<QueryParam> params;
  };
  const Case cases[] = {
      {"list-type=2&prefix=logs%2F2024%20q1%2F", {{"list-type", "2"}, {"prefix", "logs/2024 q1/"}}},
      {"lifecycle", {{"lifecycle", ""}}},
      {"a=", {{"a", ""}}},
      {"=v", {{"", "v"}}},
      // A "+" is only a space in form encoding; S3's canonical form reads it as a plus.
      {"a+b=c+d", {{"a+b", "c+d"}}},
      {"token=1%2Fabc%2Bdef%3D%3D", {{"token", "1/abc+def=="}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"k=%e1%88%b4", {{"k", "\xe1\x88\xb4"}}},
      {"x=%zz&y=%4&z=%", {{"x", "%zz"}, {"y", "%4"}, {"z", "%"}}},
      {"&a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"b=2&a=1&b=1", {{"b", "2"}, {"a", "1"}, {"b", "1"}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(corvane_test::parse_query(c.query), c.params);
  }
}

TEST(CanonicalQueryString, EncodesContinuationTokenReservedBytes) {
  const std::vector<QueryParam> query = {{"list-type", "2"},
                                         {"continuation-token", "1/abc+def=="},
                                         {"prefix", "logs/2024 q1/"},
                                         {"max-keys", "50"}};
  const std::string canonical = canonical_query_string(query);

  EXPECT_EQ(
      canonical,
      "continuation-token=1%2Fabc%2Bdef%3D%3D&list-type=2&max-keys=50&prefix=logs%2F2024%20q1%2F");
  EXPECT_THAT(corvane_test::parse_query(canonical), testing::UnorderedElementsAreArray(query));
}

TEST(CanonicalQueryString, EncodesUtf8KeyPrefixByteByByte) {
  EXPECT_EQ(canonical_query_string({{"prefix", "donn\xc3\xa9\x65s/\xe1\x88\xb4/"}}),
            "prefix=donn%C3%A9es%2F%E1%88%B4%2F");
}

TEST(CanonicalQueryString, SortsByEncodedNameThenEncodedValue) {
  // Raw bytes would put "~" before "é" (0x7E < 0xC3); encoded, "%C3%A9" sorts before "~".
  EXPECT_EQ(canonical_query_string({{"b", "~"}, {"b", "\xc3\xa9"}, {"a-b", "1"}, {"a b", "2"}}),
            "a%20b=2&a-b=1&b=%C3%A9&b=~");
  EXPECT_EQ(canonical_query_string({{"\xc3\xa9", "1"}, {"~", "2"}}), "%C3%A9=1&~=2");
  EXPECT_EQ(canonical_query_string({}), "");
}

TEST(CanonicalRequest, LeavesOutHeadersThatAreChangedAfterSigning) {
  SigningRequest request{"GET",
                         "/",
                         {},
                         {{"Host", "examplebucket.s3.amazonaws.com"},
                          {"User-Agent", "corvane/0.1"},
                          {"X-Amzn-Trace-Id", "Root=1-5759e988-bd862e3fe1be46a994272793"},
                          {"Authorization", "stale"},
                          {"Transfer-Encoding", "chunked"},
                          {"Connection", "keep-alive"},
                          {"Expect", "100-continue"},
                          {"Range", "bytes=0-9"}},
                         std::string(kEmptyPayloadSha256)};
  const SigningParams params = s3_docs_params();

  EXPECT_EQ(canonical_request(request, params),
            "GET\n/\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n\nhost;range\n" +
                std::string(kEmptyPayloadSha256));
  EXPECT_THAT(authorization_header(request, params, "sig"),
              HasSubstr(" SignedHeaders=host;range,"));
}

TEST(CanonicalRequest, UsesTheWirePathAsGivenForS3) {
  SigningRequest request{"GET", "/a%20b/./c//d%2Fe", {}, {{"Host", "h"}}, "UNSIGNED-PAYLOAD"};
  const SigningParams params = s3_docs_params();

  EXPECT_EQ(canonical_request(request, params),
            "GET\n/a%20b/./c//d%2Fe\n\nhost:h\n\nhost\nUNSIGNED-PAYLOAD");
  request.path = "";
  EXPECT_THAT(canonical_request(request, params), testing::StartsWith("GET\n/\n"));
}

// --- sign_request -------------------------------------------------------------------------

SigningRequest list_request() {
  return {"GET",
          "/",
          {{"list-type", "2"},
           {"prefix", "donn\xc3\xa9\x65s/\xe1\x88\xb4/"},
           {"continuation-token", "1/abc+def=="}},
          {{"Host", "examplebucket.s3.us-east-1.amazonaws.com"}},
          std::string(kEmptyPayloadSha256)};
}

/// The query in the order the request lists it, each part encoded as the client sends it.
std::string wire_query(const std::vector<QueryParam>& query) {
  std::string out;
  for (const QueryParam& param : query) {
    if (!out.empty()) out += '&';
    out += uri_encode(param.name, true) + "=" + uri_encode(param.value, true);
  }
  return out;
}

TEST(SignRequest, AddsDateContentHashAndAuthorization) {
  SigningRequest request = list_request();
  sign_request(request, s3_docs_params());

  EXPECT_THAT(values_of(request.headers, "x-amz-date"), testing::ElementsAre("20130524T000000Z"));
  EXPECT_THAT(values_of(request.headers, "x-amz-content-sha256"),
              testing::ElementsAre(kEmptyPayloadSha256));
  const std::vector<std::string_view> authorization = values_of(request.headers, "Authorization");
  ASSERT_EQ(authorization.size(), 1u);
  EXPECT_THAT(std::string(authorization[0]),
              testing::MatchesRegex("AWS4-HMAC-SHA256 "
                                    "Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
                                    "aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-"
                                    "date, Signature=[0-9a-f]{64}"));
}

TEST(SignRequest, SigningAgainReplacesTheEarlierSignature) {
  SigningParams params = s3_docs_params();
  SigningRequest resigned = list_request();
  sign_request(resigned, params);
  params.time += std::chrono::hours{25};
  sign_request(resigned, params);

  SigningRequest fresh = list_request();
  sign_request(fresh, params);
  EXPECT_THAT(header_lines(resigned.headers),
              testing::UnorderedElementsAreArray(header_lines(fresh.headers)));
}

TEST(SignRequest, MatchesTheStagesWhateverWasSignedBefore) {
  // A signer reuses the last derived key and the hashed start of the last string to sign; any
  // change of their inputs must derive them afresh.
  struct Case {
    std::string_view name;
    void (*change)(SigningParams&);
  };
  const Case cases[] = {
      {"same inputs", [](SigningParams&) {}},
      {"same inputs again", [](SigningParams&) {}},
      {"a second later", [](SigningParams& p) { p.time += std::chrono::seconds{1}; }},
      {"other secret", [](SigningParams& p) { p.secret_access_key = "other/secret+key"; }},
      {"other key id", [](SigningParams& p) { p.access_key_id = "AKIAI44QH8DHBEXAMPLE"; }},
      {"other day", [](SigningParams& p) { p.time += std::chrono::days{1}; }},
      {"later the same day", [](SigningParams& p) { p.time += std::chrono::hours{23}; }},
      {"other region", [](SigningParams& p) { p.region = "eu-west-1"; }},
      {"other service", [](SigningParams& p) { p.service = "s3-outposts"; }},
      {"back to the first", [](SigningParams&) {}},
  };
  Signer signer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SigningParams params = s3_docs_params();
    c.change(params);
    SigningRequest request = list_request();
    signer.sign(request, params);

    const std::vector<Header> signed_headers(request.headers.begin(), request.headers.end() - 1);
    SigningRequest staged = request;
    staged.headers = signed_headers;
    const std::string expected = authorization_header(
        staged, params,
        signature(signing_key(params), string_to_sign(canonical_request(staged, params), params)));
    EXPECT_THAT(values_of(request.headers, "Authorization"), testing::ElementsAre(expected));
  }
}

TEST(SignRequest, AKeptSignerFollowsEveryChangeOfTheRequest) {
  // The client signs one request after another, each carrying the headers the last signing
  // added, and the signer keeps the last query encoded and sorted and the last header lines;
  // each change, made to the request as the last one left it, must be signed as a fresh signer
  // signs it.
  struct Case {
    std::string_view name;
    void (*change)(SigningRequest&);
  };
  const Case cases[] = {
      {"unchanged", [](SigningRequest&) {}},
      {"the next token", [](SigningRequest& r) { r.query[2].value = "2/xyz+uvw=="; }},
      {"another prefix", [](SigningRequest& r) { r.query[1].value = "logs/"; }},
      {"an empty prefix", [](SigningRequest& r) { r.query[1].value = ""; }},
      {"no token", [](SigningRequest& r) { r.query.pop_back(); }},
      {"a token again",
       [](SigningRequest& r) {
         r.query.push_back({"continuation-token", "3+"});
       }},
      {"a renamed parameter", [](SigningRequest& r) { r.query[1].name = "delimiter"; }},
      {"parameters reordered", [](SigningRequest& r) { std::swap(r.query[0], r.query[2]); }},
      {"a repeated name",
       [](SigningRequest& r) {
         r.query = {{"b", "2"}, {"b", "1"}, {"a", ""}};
       }},
      {"its values swapped",
       [](SigningRequest& r) {
         r.query[0].value = "1";
         r.query[1].value = "2";
       }},
      {"no query", [](SigningRequest& r) { r.query.clear(); }},
      {"the first query again", [](SigningRequest& r) { r.query = list_request().query; }},
      {"another host", [](SigningRequest& r) { r.headers[0].value = "other.example.com:9000"; }},
      {"the host in other case", [](SigningRequest& r) { r.headers[0].name = "HOST"; }},
      {"a header added",
       [](SigningRequest& r) {
         r.headers.push_back({"X-Amz-Meta-A", " a  b "});
       }},
      {"a header renamed", [](SigningRequest& r) { r.headers.back().name = "X-Amz-Meta-B"; }},
      {"a header repeated",
       [](SigningRequest& r) {
         r.headers.push_back({"host", "second"});
       }},
      {"a header dropped", [](SigningRequest& r) { r.headers.erase(r.headers.begin()); }},
      {"an unsigned header",
       [](SigningRequest& r) {
         r.headers.push_back({"User-Agent", "x"});
       }},
      {"the date in other case",
       [](SigningRequest& r) {
         for (Header& h : r.headers) {
           if (h.name == "x-amz-date") h.name = "X-AMZ-DATE";
         }
       }},
      {"another payload", [](SigningRequest& r) { r.payload_hash = "UNSIGNED-PAYLOAD"; }},
      {"another path", [](SigningRequest& r) { r.path = "/bucket"; }},
  };
  SigningParams params = s3_docs_params();
  Signer signer;
  SigningRequest request = list_request();
  bool next_second = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every other request in the same second as the one before.
    if (next_second) params.time += std::chrono::seconds{1};
    next_second = !next_second;
    c.change(request);
    SigningRequest fresh = request;
    signer.sign(request, params);
    sign_request(fresh, params);
    EXPECT_EQ(header_lines(request.headers), header_lines(fresh.headers));
    EXPECT_EQ(request.signed_query, fresh.signed_query);
  }
}

TEST(SignRequest, KeepsACallerSuppliedContentHash) {
  SigningRequest request = list_request();
  request.payload_hash = "UNSIGNED-PAYLOAD";
  request.headers.push_back({"X-Amz-Content-SHA256", "UNSIGNED-PAYLOAD"});
  sign_request(request, s3_docs_params());

  EXPECT_THAT(values_of(request.headers, "X-Amz-Content-SHA256"),
              testing::ElementsAre("UNSIGNED-PAYLOAD"));
  EXPECT_THAT(values_of(request.headers, "x-amz-content-sha256"), testing::IsEmpty());
}

// --- The fake server's check --------------------------------------------------------------

struct Probe {
  WireRequest request;
  std::string access_key_id;
  std::string secret_access_key;
};

Probe signed_probe() {
  const SigningParams params = s3_docs_params();
  SigningRequest request = list_request();
  request.headers.push_back({"User-Agent", "corvane/0.1"});
  sign_request(request, params);
  // The wire query keeps the request's order; the server must sort it itself.
  return {{request.method, request.path + "?" + wire_query(request.query), request.headers, ""},
          params.access_key_id,
          params.secret_access_key};
}

void replace_once(std::string& text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from << " not in " << text;
  text.replace(at, from.size(), to);
}

std::string& header_value(WireRequest& request, std::string_view name) {
  for (Header& header : request.headers) {
    if (header.name == name) return header.value;
  }
  ADD_FAILURE() << "no header " << name;
  static std::string none;
  return none;
}

std::optional<std::string> check(const Probe& probe) {
  const WireRequest& r = probe.request;
  return corvane_test::check_sigv4(r.method, r.target, r.headers, r.body, probe.access_key_id,
                                   probe.secret_access_key);
}

TEST(CheckSigv4, AcceptsWhatSignRequestSigned) {
  const Probe probe = signed_probe();
  ASSERT_THAT(probe.request.target, HasSubstr("?list-type=2&prefix="));
  EXPECT_EQ(check(probe), std::nullopt);
}

TEST(CheckSigv4, AcceptsCommaWithoutSpaceAndAnyHeaderCase) {
  Probe probe = signed_probe();
  std::string& authorization = header_value(probe.request, "Authorization");
  replace_once(authorization, ", SignedHeaders", ",SignedHeaders");
  replace_once(authorization, ", Signature", ",Signature");
  for (Header& header : probe.request.headers) {
    for (char& c : header.name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(check(probe), std::nullopt);
}

TEST(CheckSigv4, AcceptsOtherWireSpellingsOfTheSameQuery) {
  // S3 decodes the query before canonicalising it, so these reach it as the same parameters.
  Probe probe = signed_probe();
  replace_once(probe.request.target, "1%2Fabc", "1/abc");
  replace_once(probe.request.target, "%3D%3D", "%3d%3d");
  EXPECT_EQ(check(probe), std::nullopt);
}

TEST(CheckSigv4, RejectsTamperedRequests) {
  struct Case {
    std::string_view name;
    void (*tamper)(Probe&);
    std::string_view reason;
  };
  const Case cases[] = {
      {"changed query byte",
       [](Probe& p) { replace_once(p.request.target, "list-type=2", "list-type=3"); },
       "signature mismatch"},
      {"plus sent raw", [](Probe& p) { replace_once(p.request.target, "%2B", "+"); },
       "signature mismatch"},
      {"extra query parameter", [](Probe& p) { p.request.target += "&max-keys=1"; },
       "signature mismatch"},
      {"changed path", [](Probe& p) { replace_once(p.request.target, "/?", "/x?"); },
       "signature mismatch"},
      {"path not encoded", [](Probe& p) { replace_once(p.request.target, "/?", "/a b?"); },
       "path is not percent-encoded canonically"},
      {"changed method", [](Probe& p) { p.request.method = "HEAD"; }, "signature mismatch"},
      {"changed host", [](Probe& p) { header_value(p.request, "Host") = "other.s3.amazonaws.com"; },
       "signature mismatch"},
      {"unsigned session token",
       [](Probe& p) {
         p.request.headers.push_back({"X-Amz-Security-Token", "token"});
       },
       "x-amz-security-token present but not signed"},
      {"unsigned x-amz header",
       [](Probe& p) {
         p.request.headers.push_back({"x-amz-request-payer", "requester"});
       },
       "x-amz-request-payer present but not signed"},
      {"wrong secret", [](Probe& p) { p.secret_access_key.back() = 'X'; }, "signature mismatch"},
      {"other access key id", [](Probe& p) { p.access_key_id = "AKIAOTHER"; },
       "unknown access key id 'AKIAIOSFODNN7EXAMPLE'"},
      {"body not hashed", [](Probe& p) { p.request.body = "x"; },
       "x-amz-content-sha256 does not match the body"},
      {"date a second later",
       [](Probe& p) { header_value(p.request, "x-amz-date") = "20130524T000001Z"; },
       "signature mismatch"},
      {"date a day later",
       [](Probe& p) { header_value(p.request, "x-amz-date") = "20130525T000000Z"; },
       "credential scope date does not match x-amz-date"},
      {"malformed date", [](Probe& p) { header_value(p.request, "x-amz-date") = "2013-05-24"; },
       "malformed x-amz-date"},
      {"content hash not signed",
       [](Probe& p) {
         replace_once(header_value(p.request, "Authorization"), "host;x-amz-content-sha256;",
                      "host;");
       },
       "SignedHeaders lacks x-amz-content-sha256"},
      {"signed header missing",
       [](Probe& p) {
         replace_once(header_value(p.request, "Authorization"), "SignedHeaders=host;",
                      "SignedHeaders=host;range;");
       },
       "signed header range is not in the request"},
      {"signed headers unsorted",
       [](Probe& p) {
         replace_once(header_value(p.request, "Authorization"), "x-amz-content-sha256;x-amz-date",
                      "x-amz-date;x-amz-content-sha256");
       },
       "SignedHeaders is not a sorted list"},
      {"signature digit changed",
       [](Probe& p) {
         std::string& authorization = header_value(p.request, "Authorization");
         authorization.back() = authorization.back() == '0' ? '1' : '0';
       },
       "signature mismatch"},
      {"other scheme",
       [](Probe& p) {
         replace_once(header_value(p.request, "Authorization"), "AWS4-HMAC-SHA256",
                      "AWS4-ECDSA-P256-SHA256");
       },
       "Authorization is not AWS4-HMAC-SHA256"},
      {"no Authorization",
       [](Probe& p) {
         std::erase_if(p.request.headers,
                       [](const Header& h) { return h.name == "Authorization"; });
       },
       "missing Authorization header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe probe = signed_probe();
    c.tamper(probe);
    EXPECT_THAT(check(probe), testing::Optional(testing::StartsWith(std::string(c.reason))));
  }
}

}  // namespace
}  // namespace s3
