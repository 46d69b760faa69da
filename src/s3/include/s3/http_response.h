// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "s3/types.h"

namespace s3 {

struct HttpResponse {
  unsigned status = 0;
  std::string reason;
  std::vector<Header> headers;
  /// A body of known length stays in the bytes the response was read into, which it owns.
  OwnedText body;

  /// The first header named `name` (case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

/// What one response may cost. Every byte read counts against one of the two: the status lines
/// and fields of the final response, of the interim (1xx) responses before it and its trailer
/// fields against `header`; the body and its chunk framing (size lines, extensions) against
/// `body`.
struct ResponseLimits {
  std::size_t header = 64 * 1024;
  std::size_t body = std::size_t{16} << 20;
};

/// Reads one HTTP/1.1 response from the bytes of a connection, as they arrive: interim 1xx
/// responses are skipped, and nothing is kept beyond the limits. It does no I/O and never
/// throws, so a server cannot make it crash or grow; the caller reads into prepare() and hands
/// the count to commit().
class ResponseReader {
 public:
  enum class State { kReading, kDone, kFailed };

  explicit ResponseReader(ResponseLimits limits = {});
  ~ResponseReader();
  ResponseReader(const ResponseReader&) = delete;
  ResponseReader& operator=(const ResponseReader&) = delete;

  /// Starts on the next response; the buffer's memory is kept, unless the last body took it.
  /// With `header_only`, the response ends with its header, as the answer to CONNECT does (a
  /// tunnel, or a refusal that is not read further).
  void reset(bool header_only = false);

  /// Room for the next read. Empty only once the reader has failed.
  boost::asio::mutable_buffer prepare();
  /// Parses the `n` bytes just read into prepare()'s room.
  State commit(std::size_t n);
  /// The connection ended: completes a body delimited by the end of the connection, and fails
  /// any other response that is not complete yet (partial message).
  State finish();

  State state() const { return state_; }
  /// Whether any byte of a response has arrived.
  bool got_some() const { return got_some_; }
  /// Bytes received after the end of the final response: a server answering more than it was
  /// asked, so the connection cannot carry another request.
  std::size_t unread() const { return end_ - start_; }
  /// Whether the final response allows another request on the connection.
  bool keep_alive() const { return keep_alive_; }

  /// Why the reader failed: an error of boost::beast::http::error (header_limit, body_limit,
  /// partial_message, bad_chunk, ...) or of this reader's own category.
  boost::system::error_code error() const { return error_; }

  /// The final response, once state() is kDone. A body of known length is handed over in the
  /// bytes it was read into, and the next response is read into new ones.
  HttpResponse take();
  /// The same, swapped into `into`: the strings `into` held are the room the next response's
  /// status line and fields are read into, so a caller that keeps one response for the next
  /// reads them without allocating.
  void take(HttpResponse& into);

  /// The reader's own failures; the other ones are Beast's parser errors.
  enum class Failure {
    kSwitchingProtocols = 1,  // a 101 that nothing asked for
    kFramingOverLimit,        // a chunk size line or the trailer section outgrew the buffer
    kInternal,                // the parser failed in a way it should not (e.g. out of memory)
  };
  static const boost::system::error_category& category();

 private:
  class Parser;
  State fail(boost::system::error_code ec);
  // A parser for the next response.
  void new_parser(std::size_t header_budget);
  State parse();
  // Makes room for `wanted` more bytes, keeping those from `keep_from` on and moving them to
  // the front, in a buffer of at most `most` bytes unless `wanted` needs more; false when
  // memory ran out.
  bool make_room(std::size_t wanted, std::size_t keep_from, std::size_t most);

  ResponseLimits limits_;
  // The bytes read: [0, start_) parsed, [start_, end_) waiting for the parser, then room.
  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  // The final response's body: of known length, it is parsed where it lies, body_size_ bytes at
  // body_at_; any other (chunked, or ended by the close) is copied into copied_.
  bool in_place_ = false;
  std::size_t body_at_ = 0;
  std::size_t body_size_ = 0;
  std::string copied_;
  HttpResponse response_;  // the one being read
  std::unique_ptr<Parser> parser_;
  State state_ = State::kReading;
  boost::system::error_code error_;
  bool got_some_ = false;
  bool keep_alive_ = false;
  std::size_t interim_bytes_ = 0;  // header bytes of skipped 1xx responses
  bool header_only_ = false;
};

}  // namespace s3
