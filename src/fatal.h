// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace corvane {

/// The exit status of a fatal stop.
inline constexpr int kFatalStatus = 101;

/// Ends the process: one line on standard error with `message` and the source location of the
/// call (file relative to the repository, line, column), standard output flushed, status 101.
[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

/// The fatal-stop line, without its line feed.
std::string fatal_report(std::string_view message, const std::source_location& where);

}  // namespace corvane
