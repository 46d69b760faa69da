// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "s3/error.h"
#include "s3/types.h"

namespace s3 {

struct ListObjectsV2Request {
  std::string bucket;
  std::optional<std::string> prefix;
  std::optional<std::int32_t> max_keys;
  std::optional<std::string> continuation_token;
};

/// One entry as a page's text holds it, handed to an EntryVisitor: the key is valid UTF-8 and
/// lives only until the visitor returns.
struct EntryView {
  std::optional<std::string_view> key;
  std::optional<DateTime> last_modified;
  std::optional<std::int64_t> size;
};

/// Where the entries of a listing go, in document order, as each page is read: nothing of a
/// page is kept but what the visitor keeps. A page is taken whole or not at all: every page
/// begins with begin_page, and when it turns out unusable after some of its entries went out,
/// drop_page takes them back before the failure is reported.
class EntryVisitor {
 public:
  virtual ~EntryVisitor() = default;
  virtual void begin_page() = 0;
  virtual void entry(const EntryView& entry) = 0;
  /// Forget the entries since the last begin_page; may come more than once for a page, and
  /// must not throw.
  virtual void drop_page() = 0;
};

/// What a page says besides its entries.
struct PageSummary {
  std::optional<std::string> next_continuation_token;
  std::size_t entries = 0;
};

/// The query of a ListObjectsV2 request: list-type=2, then prefix, max-keys and
/// continuation-token when set. Nothing else.
std::vector<QueryParam> list_objects_v2_query(const ListObjectsV2Request& request);

/// Reads a successful response body in one pass, handing each entry of Contents to `visitor`.
/// A body that is not a well-formed ListBucketResult, or a field that does not parse, is a
/// kResponseError naming what is wrong (a document that is not well-formed first, then the
/// first field in document order); its entries are dropped.
Result<PageSummary> parse_list_objects_v2(std::string_view body, EntryVisitor& visitor);

/// The fields of an S3 <Error> body.
struct ErrorBody {
  std::string code;
  std::string message;
  std::string request_id;
};

/// Parses an <Error> body; nullopt when the body is empty or not one.
std::optional<ErrorBody> parse_error_body(std::string_view body);

}  // namespace s3
