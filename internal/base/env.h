// Reading configuration from the environment. An empty variable counts as
// unset everywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace base {

// The variable's value, or fallback when it is empty or unset.
std::string envOr(const char* key, const std::string& fallback);

// The variable's value; when empty logs "Required environment variable %s is
// not set" and ends the process with status 1.
std::string envRequired(const char* key);

// The decimal integer the variable spells; fallback without a message when
// empty; fallback with "WARN: invalid %s=%q, using default %d" when invalid.
int64_t envInt(const char* key, int64_t fallback);

// Parses an optional sign followed by at least one decimal digit and nothing
// else, within the signed 64-bit range. Returns the parse error text on
// failure ("invalid syntax" or "value out of range").
std::optional<int64_t> ParseDecimal(const std::string& s, std::string* error);

}  // namespace base
