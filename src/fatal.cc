// SPDX-License-Identifier: Apache-2.0
#include "fatal.h"

#include <cstdlib>

#include "output.h"
#include "text/escape.h"

namespace corvane {

std::string fatal_report(std::string_view message, const std::source_location& where) {
  // Messages may carry text from the environment or a server; the report stays one line.
  return "corvane: " + text::escaped(message, text::Form::kLine) + " (at " + where.file_name() +
         ":" + std::to_string(where.line()) + ":" + std::to_string(where.column()) + ")";
}

void fatal(std::string_view message, std::source_location where) {
  standard_output().flush();
  standard_error().flush();
  OutputStream& err = standard_error();
  (void)err.write(fatal_report(message, where));
  (void)err.write("\n");
  std::_Exit(kFatalStatus);
}

}  // namespace corvane
