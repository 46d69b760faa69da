// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "s3/crypto.h"
#include "s3/timestamp.h"  // amz_date
#include "s3/types.h"

namespace s3 {

/// SHA-256 of the empty payload, the x-amz-content-sha256 of every bodiless S3 request.
inline constexpr std::string_view kEmptyPayloadSha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

/// A request as signed. `path` and `query` are exactly what goes on the wire (the path already
/// percent-encoded); headers keep their order and case as sent. Every header is signed except
/// authorization, connection, expect, transfer-encoding, user-agent and x-amzn-trace-id.
struct SigningRequest {
  std::string method;
  std::string path;
  std::vector<QueryParam> query;  // decoded names and values
  std::vector<Header> headers;    // must include host
  std::string payload_hash;       // hex SHA-256 of the body, or kEmptyPayloadSha256
  // Set by signing: the canonical query string, which is also the query as sent.
  std::string signed_query;
};

struct SigningParams {
  std::string access_key_id;
  std::string secret_access_key;
  std::string region;
  std::string service = "s3";
  std::chrono::sys_seconds time;
  // S3 signs the path as sent: no dot-segment normalisation and no second encoding. Other
  // services (and most generic test vectors) turn both on.
  bool normalize_path = false;
  bool double_encode_path = false;
};

/// Names and values encoded, sorted by name then value, joined with "&"; the wire form as well.
std::string canonical_query_string(const std::vector<QueryParam>& query);

/// The signing stages, each a pure function so that a failing vector names its stage.
std::string canonical_request(const SigningRequest& request, const SigningParams& params);
std::string string_to_sign(std::string_view canonical_request, const SigningParams& params);
Sha256Digest signing_key(const SigningParams& params);
std::string signature(const Sha256Digest& key, std::string_view string_to_sign);
/// "AWS4-HMAC-SHA256 Credential=..., SignedHeaders=..., Signature=..."
std::string authorization_header(const SigningRequest& request, const SigningParams& params,
                                 std::string_view signature);

/// Signs requests, keeping its scratch space and the day's signing key (its HMAC pads hashed) from
/// one to the next.
class Signer {
 public:
  Signer();
  ~Signer();
  Signer(Signer&&) noexcept;
  Signer& operator=(Signer&&) noexcept;

  /// Adds x-amz-date, x-amz-content-sha256 (unless present) and Authorization to
  /// `request.headers`, replacing any x-amz-date and Authorization from an earlier signing, and
  /// sets `request.signed_query`.
  void sign(SigningRequest& request, const SigningParams& params);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// Signer::sign with a signer of its own.
void sign_request(SigningRequest& request, const SigningParams& params);

}  // namespace s3
