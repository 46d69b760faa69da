// SPDX-License-Identifier: Apache-2.0
// The <Error> body parser on arbitrary bodies. Beyond not crashing: a body is never both an
// error and a page, and the fields read from an error body, written back as XML, read back the
// same, so nothing in a field is lost or invented on the way to the failure line.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "s3/list_objects_v2.h"
#include "support/collect.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::input(data, size);
  const auto error = s3::parse_error_body(body);
  if (!error) return 0;

  fuzz::check(!corvane_test::collect_page(body).has_value(),
              "a body is not both an <Error> and a page");

  const std::string xml = "<Error><Code>" + fuzz::xml_text(error->code) + "</Code><Message>" +
                          fuzz::xml_text(error->message) + "</Message><RequestId>" +
                          fuzz::xml_text(error->request_id) + "</RequestId></Error>";
  const auto again = s3::parse_error_body(xml);
  fuzz::check(again.has_value(), "an error body written back parses");
  fuzz::check(again->code == error->code, "Code survives writing back");
  fuzz::check(again->message == error->message, "Message survives writing back");
  fuzz::check(again->request_id == error->request_id, "RequestId survives writing back");
  return 0;
}
