// Reading whole files, with errors in the "open PATH: reason" form.
#pragma once

#include <string>
#include <string_view>

#include <cstddef>

#include "base/error.h"

namespace base {

// The file's bytes, or "open %s: %s" / "read %s: %s" with the system's
// reason in lower case ("no such file or directory").
Expected<std::string> ReadFile(const std::string& path);
// As ReadFile, for a file that must be a regular one: a FIFO, a device or a
// directory (a symlink to one, too) fails at once rather than blocking or
// reading without end, and so does a file of more than max_bytes.
Expected<std::string> ReadRegularFile(const std::string& path, size_t max_bytes);

// The system's text for errno value err, first letter in lower case.
std::string ErrnoText(int err);

// s with control characters (below 0x20 and 0x7f) escaped as \xNN, and
// each byte of a valid UTF-8 sequence of a character LogUnsafeRune names
// too (U+2028 as \xe2\x80\xa8), so text from a peer always stays on one
// log line and cannot steer a terminal or reorder what it shows. Other
// bytes, invalid UTF-8 among them, are kept as they are.
std::string EscapeControls(std::string_view s);

// Raises the soft open-files limit to the hard one: every relayed
// connection holds a descriptor, and the usual soft limit (1024) is far
// below what one process can serve.
void RaiseOpenFilesLimit();

}  // namespace base
