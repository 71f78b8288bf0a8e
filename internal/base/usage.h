// What the programs print for --help and --version: both are configured by
// the environment alone, so the help is the table of their settings.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace base {

// One environment variable as --help shows it.
struct SettingDoc {
  const char* name;
  const char* fallback;  // what an unset or empty variable means
  const char* meaning;
};

// The --help text: the program's name and version, one line on what it
// does, and the settings as aligned columns (setting, default, meaning).
std::string UsageText(std::string_view program, std::string_view version, std::string_view purpose,
                      std::span<const SettingDoc> settings);

// When the first argument that is "--help" or "--version" is found, prints
// the usage text or "PROGRAM VERSION" on standard output and returns true;
// the caller then exits with status 0. Every other argument is ignored.
bool PrintRequestedInfo(int argc, char** argv, std::string_view program, std::string_view version,
                        std::string_view purpose, std::span<const SettingDoc> settings);

}  // namespace base
