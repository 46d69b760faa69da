// SPDX-License-Identifier: Apache-2.0
#include "s3/paginator.h"

#include "s3/client.h"

namespace s3 {

namespace net = boost::asio;

// FNV-1a over 128 bits: a byte at a time, xor then multiply by the FNV prime 2^88 + 0x13b.
SentTokens::Digest SentTokens::digest(std::string_view token) {
  using Wide = unsigned __int128;
  constexpr Wide kPrime = (Wide{1} << 88) | 0x13b;
  Wide hash = (Wide{0x6c62272e07bb0142} << 64) | 0x62b821756295c58d;  // the offset basis
  for (const char c : token) {
    hash ^= static_cast<unsigned char>(c);
    hash *= kPrime;
  }
  return {static_cast<std::uint64_t>(hash >> 64), static_cast<std::uint64_t>(hash)};
}

bool SentTokens::add(std::string_view token) { return digests_.insert(digest(token)).second; }

std::optional<std::string_view> next_continuation_token(
    SentTokens& sent, const std::optional<std::string>& received) {
  if (!received || received->empty() || !sent.add(*received)) return std::nullopt;
  return std::string_view(*received);
}

ListObjectsV2Paginator::ListObjectsV2Paginator(std::shared_ptr<Client> client,
                                               ListObjectsV2Request request)
    : client_(std::move(client)), request_(std::move(request)) {
  // A token the caller starts from counts as sent, so a page that hands it back ends the listing.
  if (request_.continuation_token) sent_.add(*request_.continuation_token);
}

net::awaitable<std::optional<Result<Page>>> ListObjectsV2Paginator::next() {
  if (done_) co_return std::nullopt;
  auto page = co_await client_->list_objects_v2(request_);
  if (!page) {
    done_ = true;
    co_return std::move(page);
  }
  auto token = next_continuation_token(sent_, page->next_continuation_token);
  if (token && request_.continuation_token) {
    request_.continuation_token->assign(*token);  // into the last token's room
  } else if (token) {
    request_.continuation_token.emplace(*token);
  } else {
    done_ = true;
  }
  co_return std::move(page);
}

}  // namespace s3
