// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "s3/error.h"
#include "s3/list_objects_v2.h"

namespace s3 {

class Client;

/// The continuation tokens a listing has sent. Kept as 128-bit digests, so that each costs the
/// same few bytes however long the server made it. The digest is not cryptographic, so it is
/// cheap to take once per page; two different tokens with one digest would end the pass as if
/// the token repeated (the same failure, never a wrong listing), at odds of about 2^-128 per pair
/// of tokens a pass sends, far below anything a listing can reach.
class SentTokens {
 public:
  /// Records `token`; false when it was recorded before.
  bool add(std::string_view token);

 private:
  struct Digest {
    std::uint64_t high;
    std::uint64_t low;
    friend bool operator==(const Digest&, const Digest&) = default;
  };
  struct DigestHash {
    std::size_t operator()(const Digest& digest) const { return digest.high; }
  };
  static Digest digest(std::string_view token);

  std::unordered_set<Digest, DigestHash> digests_;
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
