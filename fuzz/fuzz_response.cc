// SPDX-License-Identifier: Apache-2.0
// The whole response path on arbitrary bytes from a socket: the bytes arrive in slices of the
// sizes the input picks, go through the response reader, and a complete response goes on to the
// page or error-body parser, as in a page request. Beyond not crashing: nothing throws; what
// the reader holds stays within the limits (buffer, header fields, body); a failure has a
// reason; and a complete response, written back with a Content-Length, reads back the same.

#include <strings.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "s3/http_response.h"
#include "s3/list_objects_v2.h"
#include "support/collect.h"

namespace {

// Small limits, so that short inputs reach them; the first input byte picks the pair.
constexpr s3::ResponseLimits kLimits[] = {{.header = 256, .body = 1024},
                                          {.header = 4096, .body = 16384}};
// The reader may hold one read (64 KiB) beyond the header limit.
constexpr std::size_t kReadSize = 64 * 1024;

struct Outcome {
  s3::ResponseReader::State state;
  s3::HttpResponse response;
};

// Feeds `bytes` in slices whose sizes come from `sizes` (cycled), then the end of the stream.
Outcome read_all(const s3::ResponseLimits& limits, std::string_view bytes, std::string_view sizes,
                 bool end_of_stream) {
  s3::ResponseReader reader(limits);
  std::size_t turn = 0;
  while (reader.state() == s3::ResponseReader::State::kReading && !bytes.empty()) {
    const auto room = reader.prepare();
    if (room.size() == 0) break;
    std::size_t slice =
        sizes.empty() ? bytes.size() : static_cast<unsigned char>(sizes[turn++ % sizes.size()]) + 1;
    slice = std::min({slice, bytes.size(), room.size()});
    std::memcpy(room.data(), bytes.data(), slice);
    bytes.remove_prefix(slice);
    reader.commit(slice);
    fuzz::check(reader.unread() <= limits.header + kReadSize, "the buffer stays within its limit");
  }
  if (end_of_stream && reader.state() == s3::ResponseReader::State::kReading) reader.finish();
  Outcome out{reader.state(), {}};
  if (out.state == s3::ResponseReader::State::kFailed) {
    fuzz::check(static_cast<bool>(reader.error()), "a failed read has a reason");
    fuzz::check(reader.prepare().size() == 0, "a failed reader takes no more bytes");
  }
  if (out.state == s3::ResponseReader::State::kDone) out.response = reader.take();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::input(data, size);
  if (input.size() < 2) return 0;
  const s3::ResponseLimits& limits = kLimits[static_cast<unsigned char>(input[0]) % 2];
  const std::size_t size_count = static_cast<unsigned char>(input[1]) % 8;
  input.remove_prefix(2);
  const std::string_view sizes = input.substr(0, std::min(size_count, input.size()));
  input.remove_prefix(sizes.size());

  try {
    const Outcome outcome = read_all(limits, input, sizes, /*end_of_stream=*/true);
    if (outcome.state != s3::ResponseReader::State::kDone) return 0;
    const s3::HttpResponse& response = outcome.response;
    fuzz::check(response.status >= 200 && response.status <= 999,
                "the response handed on is a final one");
    fuzz::check(response.body.size() <= limits.body, "the body stays within its limit");
    std::size_t header_bytes = response.reason.size();
    for (const auto& h : response.headers) header_bytes += h.name.size() + h.value.size();
    fuzz::check(header_bytes <= limits.header, "the header stays within its limit");

    // Page or failure, as a page request would make of it.
    if (response.status / 100 == 2) {
      (void)corvane_test::collect_page(response.body);
    } else {
      (void)s3::parse_error_body(response.body);
    }

    // Written back plainly, the response reads back the same, in one piece or byte by byte.
    std::string again =
        "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
    for (const auto& h : response.headers) {
      const std::string_view name = h.name;
      if (name.size() == 14 && ::strncasecmp(name.data(), "content-length", 14) == 0) continue;
      if (name.size() == 17 && ::strncasecmp(name.data(), "transfer-encoding", 17) == 0) continue;
      again += h.name + ": " + h.value + "\r\n";
    }
    again += "Content-Length: " + std::to_string(response.body.size()) + "\r\n\r\n";
    again += response.body.view();
    const s3::ResponseLimits roomy{.header = limits.header + 64, .body = limits.body};
    // Byte by byte for short ones, in slices of 64 for the others.
    const std::string_view small(again.size() <= 4096 ? "\x00" : "\x3f", 1);
    for (const std::string_view slices : {std::string_view(), small}) {
      const Outcome back = read_all(roomy, again, slices, /*end_of_stream=*/false);
      fuzz::check(back.state == s3::ResponseReader::State::kDone, "a written-back response reads");
      fuzz::check(back.response.status == response.status &&
                      back.response.body.view() == response.body.view(),
                  "a written-back response keeps its status and body");
    }
  } catch (const std::exception& e) {
    fuzz::check(false, e.what());
  } catch (...) {
    fuzz::check(false, "an exception escaped the response path");
  }
  return 0;
}
