// SPDX-License-Identifier: Apache-2.0
#include "s3/http_response.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <utility>

#include "text/ascii.h"

namespace s3 {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

// What the reader asks of one read: enough for a whole listing page in one or two calls.
constexpr std::size_t kReadSize = 64 * 1024;
// Bytes a status line or a field costs beyond its text: separators and line ends.
constexpr std::size_t kLineOverhead = 4;
// Room past the end of a body read in place, so that bytes a server sends after the response
// still show in the read that brought its last bytes.
constexpr std::size_t kPastBody = 512;

class ReaderCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "s3.response"; }
  std::string message(int value) const override {
    switch (static_cast<ResponseReader::Failure>(value)) {
      case ResponseReader::Failure::kSwitchingProtocols:
        return "101 Switching Protocols, though no upgrade was asked for";
      case ResponseReader::Failure::kFramingOverLimit:
        return "chunk size line or trailer section exceeds the header limit";
      case ResponseReader::Failure::kInternal:
        return "the response could not be parsed (out of memory)";
    }
    return "unknown response failure";
  }
};

error_code make_code(ResponseReader::Failure failure) {
  return {static_cast<int>(failure), ResponseReader::category()};
}

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (text::ascii::iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

const boost::system::error_category& ResponseReader::category() {
  static const ReaderCategory instance;
  return instance;
}

// Beast's parser does the HTTP/1.1 syntax; this keeps the message, and keeps it bounded. Beast's
// own message parser stores trailer fields in its header and throws on one over 64 KiB; here
// trailers are counted against the header limit and dropped, and chunk framing counts against
// the body limit, so that no part of a response can be sent without bound.
class ResponseReader::Parser final : public http::basic_parser<false> {
 public:
  // Starts `reader`'s response afresh, keeping the room of its strings and of its list of fields.
  Parser(ResponseReader& reader, std::size_t header_budget)
      : reader_(reader),
        response_(reader.response_),
        header_budget_(header_budget),
        body_budget_(reader.limits_.body) {
    response_.status = 0;
    response_.reason.clear();
    response_.body = {};
    eager(true);
    skip(reader.header_only_);
    header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(header_budget, std::numeric_limits<std::uint32_t>::max())));
    body_limit(reader.limits_.body);
  }

  // Bytes of the status line and fields (trailers included) so far.
  std::size_t header_bytes = 0;

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                       error_code& ec) override {
    ec = http::error::bad_method;  // never called for a response parser
  }

  void on_response_impl(int code, beast::string_view reason, int, error_code& ec) override {
    response_.status = static_cast<unsigned>(code);
    response_.reason.assign(reason.data(), reason.size());
    // An empty reason phrase is allowed; messages show the standard one instead.
    if (reason.empty()) {
      const auto standard = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(code)));
      response_.reason.assign(standard.data(), standard.size());
    }
    charge_header(reason.size() + 12 + kLineOverhead, ec);  // "HTTP/1.1 200 "
  }

  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     error_code& ec) override {
    charge_header(name.size() + value.size() + kLineOverhead, ec);
    if (ec || header_done_) return;  // trailer fields are counted, never kept
    std::vector<Header>& headers = response_.headers;
    if (fields_ < headers.size()) {
      headers[fields_].name.assign(name.data(), name.size());
      headers[fields_].value.assign(value.data(), value.size());
    } else {
      headers.push_back(
          Header{std::string(name.data(), name.size()), std::string(value.data(), value.size())});
    }
    ++fields_;
  }

  void on_header_impl(error_code&) override {
    header_done_ = true;
    response_.headers.erase(response_.headers.begin() + static_cast<std::ptrdiff_t>(fields_),
                            response_.headers.end());
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // Content-Length was checked against the body limit before this call.
    reader_.in_place_ = length && *length > 0;
  }

  std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
    if (!reader_.in_place_) {
      reader_.copied_.append(body.data(), body.size());
      return body.size();
    }
    // The parser is handed the bytes where they were read, and they are never moved while a body
    // is read in place, so each part of it follows the last.
    const std::size_t at = static_cast<std::size_t>(body.data() - reader_.bytes_.get());
    if (reader_.body_size_ == 0) {
      reader_.body_at_ = at;
    } else if (at != reader_.body_at_ + reader_.body_size_) {
      ec = make_code(Failure::kInternal);
      return 0;
    }
    reader_.body_size_ += body.size();
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t size, beast::string_view extensions,
                            error_code& ec) override {
    // The size line with its extensions and the line end after the data; the data itself is
    // charged by Beast's body limit.
    const std::size_t framing = extensions.size() + 16 + kLineOverhead;
    if (framing > body_budget_) {
      ec = http::error::body_limit;
      return;
    }
    body_budget_ -= framing;
    if (size > body_budget_) {
      ec = http::error::body_limit;
      return;
    }
    body_budget_ -= static_cast<std::size_t>(size);
  }

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    reader_.copied_.append(body.data(), body.size());
    return body.size();
  }

  void on_finish_impl(error_code&) override {}

  void charge_header(std::size_t bytes, error_code& ec) {
    header_bytes += bytes;
    if (header_bytes > header_budget_) ec = http::error::header_limit;
  }

  ResponseReader& reader_;
  HttpResponse& response_;
  std::size_t header_budget_;
  std::size_t body_budget_;
  std::size_t fields_ = 0;  // fields of this response so far
  bool header_done_ = false;
};

ResponseReader::ResponseReader(ResponseLimits limits) : limits_(limits) { reset(); }

ResponseReader::~ResponseReader() = default;

void ResponseReader::reset(bool header_only) {
  start_ = 0;
  end_ = 0;
  in_place_ = false;
  body_at_ = 0;
  body_size_ = 0;
  copied_.clear();
  header_only_ = header_only;
  new_parser(limits_.header);
  state_ = State::kReading;
  error_ = {};
  got_some_ = false;
  keep_alive_ = false;
  interim_bytes_ = 0;
}

void ResponseReader::new_parser(std::size_t header_budget) {
  // Beast's parser cannot be restarted, so each response gets a new one, built in the storage
  // of the last (the class is final, so the storage fits).
  if (!parser_) {
    parser_ = std::make_unique<Parser>(*this, header_budget);
    return;
  }
  parser_->~Parser();
  new (parser_.get()) Parser(*this, header_budget);
}

bool ResponseReader::make_room(std::size_t wanted, std::size_t keep_from, std::size_t most) {
  const std::size_t kept = end_ - keep_from;
  if (bytes_ && capacity_ - end_ >= wanted) return true;
  try {
    if (!bytes_ || capacity_ - kept < wanted) {
      // Doubling, within `most`, so that a response arriving in small pieces is not moved for
      // every one of them.
      const std::size_t capacity = std::max(kept + wanted, std::min(2 * capacity_, most));
      auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
      if (kept > 0) std::memcpy(bigger.get(), bytes_.get() + keep_from, kept);
      bytes_ = std::move(bigger);
      capacity_ = capacity;
    } else if (kept > 0) {
      std::memmove(bytes_.get(), bytes_.get() + keep_from, kept);
    }
  } catch (const std::exception&) {
    return false;
  }
  start_ -= keep_from;
  end_ = kept;
  body_at_ -= std::min(body_at_, keep_from);
  return true;
}

boost::asio::mutable_buffer ResponseReader::prepare() {
  if (state_ != State::kReading) return {};
  std::size_t wanted = 0;
  std::size_t keep_from = start_;
  std::size_t most = 0;  // what the buffer may grow to, at most
  if (in_place_ && parser_->content_length_remaining()) {
    // The rest of the body, and a little past it, so that bytes a server sends after the
    // response show in the read that brings its end. The body limit bounds it.
    const auto remaining = static_cast<std::size_t>(*parser_->content_length_remaining());
    wanted = remaining - std::min(remaining, end_ - start_) + kPastBody;
    if (body_size_ > 0) keep_from = body_at_;
    most = end_ - keep_from + wanted;
  } else {
    // Nothing that the parser has to see whole (a status line and fields, a chunk size line, the
    // trailer section) may exceed the header limit, so the buffer never holds more than that
    // and one read.
    const std::size_t room = limits_.header + kReadSize - (end_ - start_);
    if (room == 0) {
      fail(parser_->is_header_done() ? make_code(Failure::kFramingOverLimit)
                                     : error_code(http::error::header_limit));
      return {};
    }
    wanted = std::min(room, kReadSize);
    most = limits_.header + kReadSize;
  }
  if (!make_room(wanted, keep_from, most)) {
    fail(make_code(Failure::kInternal));
    return {};
  }
  // A body read in place may take all the room there is: it is memory the page keeps anyway.
  return {bytes_.get() + end_, in_place_ ? capacity_ - end_ : wanted};
}

ResponseReader::State ResponseReader::commit(std::size_t n) {
  if (state_ != State::kReading) return state_;
  end_ += n;
  if (n > 0) got_some_ = true;
  return parse();
}

ResponseReader::State ResponseReader::finish() {
  if (state_ != State::kReading) return state_;
  if (!parser_->got_some() && unread() == 0) {
    return fail(http::error::end_of_stream);
  }
  error_code ec;
  parser_->put_eof(ec);
  if (ec) return fail(ec);
  return parse();
}

ResponseReader::State ResponseReader::fail(error_code ec) {
  state_ = State::kFailed;
  error_ = ec;
  return state_;
}

ResponseReader::State ResponseReader::parse() {
  try {
    while (unread() > 0 || parser_->is_done()) {
      if (!parser_->is_done()) {
        // Beast 1.81 re-reads a last chunk from its start and asserts that it then sees five
        // bytes; fewer never complete a chunked body, so they wait for the next read.
        if (parser_->is_header_done() && parser_->chunked() && unread() < 5) return state_;
        error_code ec;
        const std::size_t used =
            parser_->put(boost::asio::const_buffer(bytes_.get() + start_, unread()), ec);
        start_ += used;
        if (ec == http::error::need_more) return state_;
        if (ec) return fail(ec);
        if (!parser_->is_done()) {
          if (used == 0) return state_;
          continue;
        }
      }
      const unsigned status = response_.status;
      // Beast takes any three digits; below 100 there is no status class at all.
      if (status < 100) return fail(http::error::bad_status);
      if (status >= 200) {
        keep_alive_ = parser_->keep_alive();
        state_ = State::kDone;
        return state_;
      }
      // An interim response (100 Continue, 103 Early Hints, ...) precedes the real answer to the
      // same request; 101 would hand the connection to another protocol.
      if (status == 101) return fail(make_code(Failure::kSwitchingProtocols));
      interim_bytes_ += parser_->header_bytes;
      if (interim_bytes_ >= limits_.header) return fail(http::error::header_limit);
      new_parser(limits_.header - interim_bytes_);
    }
    return state_;
  } catch (const std::exception&) {
    return fail(make_code(Failure::kInternal));
  }
}

void ResponseReader::take(HttpResponse& into) {
  if (in_place_) {
    // The page keeps these bytes; the next response is read into new ones.
    response_.body = OwnedText(std::move(bytes_), body_at_, body_size_);
    capacity_ = 0;
  } else {
    response_.body = OwnedText(std::move(copied_));
    copied_.clear();
  }
  std::swap(into, response_);
}

HttpResponse ResponseReader::take() {
  HttpResponse out;
  take(out);
  return out;
}

}  // namespace s3
