// The one log line format of both programs: local date and time, the base
// name of the source file and its line, then the message; warnings start
// with "WARN: ". Lines go to standard error, one write per line.
#pragma once

#include <string_view>

namespace base {

// Writes one line. file is __FILE__; only its base name is printed.
void LogLine(const char* file, int line, std::string_view message);
void Logf(const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace base

#define LOGF(...) ::base::Logf(__FILE__, __LINE__, __VA_ARGS__)
#define WARNF(fmt, ...) ::base::Logf(__FILE__, __LINE__, "WARN: " fmt __VA_OPT__(,) __VA_ARGS__)
