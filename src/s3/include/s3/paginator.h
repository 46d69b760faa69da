// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "s3/crypto.h"
#include "s3/error.h"
#include "s3/list_objects_v2.h"

namespace s3 {

class Client;

/// The continuation tokens a listing has sent. Kept as digests, so that each costs the same few
/// bytes however long the server made it; each token is hashed once.
class SentTokens {
 public:
  /// Records `token`; false when it was recorded before.
  bool add(std::string_view token) { return digests_.insert(sha256(token)).second; }

 private:
  std::set<Sha256Digest> digests_;
};

/// The continuation token of the request after a page, or nullopt when the listing ends there:
/// the page's token must be present, non-empty and differ from every token the listing has
/// sent. IsTruncated plays no part, so a server that keeps claiming truncation cannot loop the
/// client, and neither can one that cycles through tokens. A token returned counts as sent.
std::optional<std::string_view> next_continuation_token(SentTokens& sent,
                                                        const std::optional<std::string>& received);

/// The pages of a listing through `client`, following NextContinuationToken. Strictly one
/// request at a time, none ahead: the next page is requested only when next() is called. A
/// failure ends the stream.
class ListObjectsV2Paginator {
 public:
  ListObjectsV2Paginator(std::shared_ptr<Client> client, ListObjectsV2Request request);

  /// The next page or the failure; nullopt once the stream has ended.
  boost::asio::awaitable<std::optional<Result<Page>>> next();

 private:
  std::shared_ptr<Client> client_;
  ListObjectsV2Request request_;
  SentTokens sent_;
  bool done_ = false;
};

}  // namespace s3
