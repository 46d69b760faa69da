// SPDX-License-Identifier: Apache-2.0
#include "s3/http_response.h"

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>
#include <cstring>
#include <string>
#include <vector>

namespace s3 {
namespace {

namespace http = boost::beast::http;
using State = ResponseReader::State;

// Drives ResponseReader from strings instead of a socket and records the outcome. The helper
// read() copies bytes into the space that prepare() offers, reports them with commit(), and calls
// finish() if the stream is to end while the reader still wants more. The snapshot then holds the
// state, the error, the count of unread bytes and whether the connection can be reused; the
// response is filled in only on success. The tests vary slice sizes and limits over the same path,
// and the last one reuses a reader through reset().
struct Read {
  State state;
  boost::system::error_code error;
  HttpResponse response;
  std::size_t unread = 0;
  bool keep_alive = false;
};

// Feeds `bytes` in slices of `slice` bytes (all at once when 0), then, when asked, the end of
// the stream.
Read read(const std::string& bytes, std::size_t slice, bool end_of_stream,
          ResponseLimits limits = {}) {
  ResponseReader reader(limits);
  std::size_t at = 0;
  // Feeding stops once the reader is done or has failed, so bytes beyond that point count as
  // unread only if they came in the same slice as the end of the response.
  while (reader.state() == State::kReading && at < bytes.size()) {
    const auto room = reader.prepare();
    // Without room n would be 0 and the loop would never advance.
    if (room.size() == 0) break;
    // The room may be smaller than what is left, so a slice size of 0 still means several rounds
    // for long input.
    std::size_t n = std::min(bytes.size() - at, room.size());
    if (slice != 0) n = std::min(n, slice);
    std::memcpy(room.data(), bytes.data() + at, n);
    at += n;
    reader.commit(n);
  }
  // The end of the stream is reported only to a reader that still waits; a finished or failed one
  // keeps its state.
  if (end_of_stream && reader.state() == State::kReading) reader.finish();
  // Everything else is read from the reader before take() moves on to the response.
  Read out{reader.state(), reader.error(), {}, reader.unread(), reader.keep_alive()};
  if (out.state == State::kDone) out.response = reader.take();
  return out;
}

const std::string kPage = "<ListBucketResult/>";
// The length 19 is that of kPage. kPage has to be defined first, since both strings are built at
// start-up in the order they are written.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 19\r\n\r\n" + kPage;

std::string chunked_head() { return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"; }

// In the chunked case, size 5 covers "<List" and size e (14) covers "BucketResult/>", which add up
// to the 19 bytes of the page. Interim 1xx responses are skipped, and a body ended by the close
// leaves no reusable connection.
TEST(ResponseReader, ReadsTheFinalResponseWhateverTheSlices) {
  struct Case {
    std::string name;
    std::string bytes;
    bool end_of_stream;
    bool keep_alive;
    std::string body = kPage;
  };
  const std::vector<Case> cases = {
      {"content length", kOk, false, true},
      {"chunked with a trailer and extensions",
       chunked_head() + "5;a=b\r\n<List\r\ne;x\r\nBucketResult/>\r\n0\r\nX-Sum: 1\r\n\r\n", false,
       true},
      {"interim responses first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n\r\n" +
           kOk,
       false, true},
      {"ended by the close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + kPage, true, false},
      // A last chunk that comes first, seen a byte at a time, once tripped up the HTTP parser.
      {"chunked and empty", chunked_head() + "0\r\n\r\n", false, true, ""},
      {"chunked, empty, with a trailer", chunked_head() + "0\r\nX-Sum: 1\r\n\r\n", false, true, ""},
  };
  for (const auto& c : cases) {
    // All at once, byte by byte, and in sevens, so that breaks fall inside lines, chunk sizes and
    // CR LF pairs.
    for (const std::size_t slice : {0u, 1u, 7u}) {
      SCOPED_TRACE(c.name + ", slices of " + std::to_string(slice));
      const Read r = read(c.bytes, slice, c.end_of_stream);
      ASSERT_EQ(r.state, State::kDone) << r.error.message();
      EXPECT_EQ(r.response.status, 200u);
      EXPECT_EQ(r.response.body, c.body);
      EXPECT_EQ(r.keep_alive, c.keep_alive);
      EXPECT_EQ(r.unread, 0u);
      // Trailer fields are never kept with the header.
      EXPECT_FALSE(r.response.header("X-Sum").has_value());
    }
  }
}

// Feeds `reads` one read each, as a network splits a response; the room of the last read.
boost::asio::mutable_buffer feed(ResponseReader& reader, const std::vector<std::string>& reads) {
  boost::asio::mutable_buffer room;
  for (const std::string& bytes : reads) {
    room = reader.prepare();
    EXPECT_GE(room.size(), bytes.size());
    if (room.size() < bytes.size()) break;
    std::memcpy(room.data(), bytes.data(), bytes.size());
    reader.commit(bytes.size());
  }
  return room;
}

TEST(ResponseReader, BytesAfterTheResponseAreLeftUnread) {
  const std::string extra = "HTTP/1.1 200 OK\r\n";
  const std::string head = kOk.substr(0, kOk.size() - kPage.size());
  const std::vector<std::vector<std::string>> splits = {
      {kOk + extra},
      {head, kPage + extra},
      {head, kPage.substr(0, 4), kPage.substr(4) + extra},
  };
  for (const auto& reads : splits) {
    SCOPED_TRACE(reads.size());
    ResponseReader reader;
    feed(reader, reads);
    ASSERT_EQ(reader.state(), State::kDone) << reader.error().message();
    EXPECT_EQ(reader.unread(), extra.size());
    EXPECT_EQ(reader.take().body, kPage);
    EXPECT_EQ(reader.unread(), extra.size());
  }
}

TEST(ResponseReader, ABodyOfKnownLengthStaysWhereItWasRead) {
  // Larger than the first read's room, so that the room grows under a body begun in place.
  const std::string large(300'000, 'x');
  const std::string large_head = "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n";
  const std::string head = kOk.substr(0, kOk.size() - kPage.size());
  struct Case {
    std::string name;
    std::vector<std::string> reads;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"one read", {kOk}, kPage},
      {"head, then body", {head, kPage}, kPage},
      {"across reads", {head + kPage.substr(0, 5), kPage.substr(5)}, kPage},
      {"after an interim response", {"HTTP/1.1 100 Continue\r\n\r\n" + kOk}, kPage},
      {"past the first room",
       {large_head + large.substr(0, 1000), large.substr(1000, 100'000), large.substr(101'000)},
       large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseReader reader;
    const auto last = feed(reader, c.reads);
    ASSERT_EQ(reader.state(), State::kDone) << reader.error().message();
    const HttpResponse response = reader.take();
    ASSERT_EQ(response.body, c.body);
    // The body ends where the last read put its last byte: it was not copied after the read.
    EXPECT_EQ(response.body.view().data() + response.body.size(),
              static_cast<const char*>(last.data()) + c.reads.back().size());
  }
}

TEST(ResponseReader, ATakenBodyOutlivesTheResponsesReadAfterIt) {
  const std::string other = "<ListBucketResult>other</ListBucketResult>";
  const std::string next =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(other.size()) + "\r\n\r\n" + other;
  ResponseReader reader;
  HttpResponse kept;
  feed(reader, {kOk});
  ASSERT_EQ(reader.state(), State::kDone);
  reader.take(kept);
  HttpResponse first = std::move(kept);
  for (const std::string& bytes : {next, chunked_head() + "0\r\n\r\n", next}) {
    reader.reset();
    feed(reader, {bytes});
    ASSERT_EQ(reader.state(), State::kDone) << reader.error().message();
    reader.take(kept);
  }
  EXPECT_EQ(first.body, kPage);
  EXPECT_EQ(kept.body, other);
}

TEST(ResponseReader, RefusesWhatNoServerMaySend) {
  // Small limits keep the cases short. A declared length of 4097 is one over the body limit and is
  // refused although no body byte follows.
  const ResponseLimits small{.header = 1024, .body = 4096};
  std::string many_interim;
  // Each interim response has 25 bytes, so fifty make 1250 and pass the header limit of 1024 only
  // when counted together.
  for (int i = 0; i < 50; ++i) many_interim += "HTTP/1.1 100 Continue\r\n\r\n";
  std::string tiny_chunks = chunked_head();
  // A thousand chunks carry only 1000 bytes of data but take 6000 on the wire, so the 4096 limit
  // must count the framing too.
  for (int i = 0; i < 1000; ++i) tiny_chunks += "1\r\nx\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    bool end_of_stream;
    boost::system::error_code error;
  };
  const std::vector<Case> cases = {
      {"101 without an upgrade asked for",
       "HTTP/1.1 101 Switching Protocols\r\n\r\n",
       false,
       {static_cast<int>(ResponseReader::Failure::kSwitchingProtocols),
        ResponseReader::category()}},
      {"status below 100", "HTTP/1.1 099 Odd\r\nContent-Length: 0\r\n\r\n", false,
       http::error::bad_status},
      {"a trailer field over the header limit",
       chunked_head() + "0\r\nX-Sum: " + std::string(1000, 's') + "\r\n\r\n", false,
       http::error::header_limit},
      {"a trailer section that never ends",
       chunked_head() + "0\r\n" + std::string(70'000, 'x') + ": y\r\n",
       false,
       {static_cast<int>(ResponseReader::Failure::kFramingOverLimit), ResponseReader::category()}},
      {"a chunk extension over the limit",
       chunked_head() + "1;" + std::string(70'000, 'e'),
       false,
       {static_cast<int>(ResponseReader::Failure::kFramingOverLimit), ResponseReader::category()}},
      {"chunk framing over the body limit", tiny_chunks, false, http::error::body_limit},
      {"interim responses over the header limit", many_interim, false, http::error::header_limit},
      {"a declared body over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 4097\r\n\r\n", false,
       http::error::body_limit},
      {"cut off in the body", kOk.substr(0, kOk.size() - 3), true, http::error::partial_message},
      {"cut off in an interim response", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 2", true,
       http::error::partial_message},
      {"closed before a byte", "", true, http::error::end_of_stream},
  };
  for (const auto& c : cases) {
    for (const std::size_t slice : {0u, 1000u}) {
      SCOPED_TRACE(c.name + ", slices of " + std::to_string(slice));
      const Read r = read(c.bytes, slice, c.end_of_stream, small);
      EXPECT_EQ(r.state, State::kFailed);
      // Error codes compare by value and category, so a reader's own failure can't pass for one of
      // the HTTP library's.
      EXPECT_EQ(r.error, c.error) << r.error.message();
    }
  }
}

TEST(ResponseReader, ResetKeepsNothingOfTheLastResponse) {
  ResponseReader reader;
  // The first round leaves "junk" unread. If reset() kept it, the second response would start with
  // those four bytes and fail to parse.
  for (const std::string& bytes : {kOk + "junk", kOk}) {
    reader.reset();
    const auto room = reader.prepare();
    std::memcpy(room.data(), bytes.data(), bytes.size());
    ASSERT_EQ(reader.commit(bytes.size()), State::kDone);
    EXPECT_EQ(reader.take().body, kPage);
  }
  EXPECT_EQ(reader.unread(), 0u);
}

}  // namespace
}  // namespace s3
