// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "s3/error.h"
#include "s3/page.h"
#include "s3/types.h"

namespace s3 {

struct ListObjectsV2Request {
  std::string bucket;
  std::optional<std::string> prefix;
  std::optional<std::int32_t> max_keys;
  std::optional<std::string> continuation_token;
};

/// The query of a ListObjectsV2 request: list-type=2, then prefix, max-keys and
/// continuation-token when set. Nothing else. Written over `query`, whose strings keep their
/// room: a listing sends the same query page after page but for the token.
void list_objects_v2_query(const ListObjectsV2Request& request, std::vector<QueryParam>& query);

/// Reads a successful response body in one pass into a page, which keeps the body. A body that
/// is not a well-formed ListBucketResult, or a field that does not parse, is a kResponseError
/// naming what is wrong (a document that is not well-formed first, then the first field in
/// document order).
Result<Page> parse_list_objects_v2(OwnedText body);

/// The fields of an S3 <Error> body.
struct ErrorBody {
  std::string code;
  std::string message;
  std::string request_id;
};

/// Parses an <Error> body; nullopt when the body is empty or not one.
std::optional<ErrorBody> parse_error_body(std::string_view body);

}  // namespace s3
