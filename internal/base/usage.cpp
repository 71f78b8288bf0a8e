// --help and --version.
#include "base/usage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace base {

// Builds the help text as one string in memory and writes that, or the version line, to standard
// output. PrintRequestedInfo scans the arguments and calls UsageText only for --help. UsageText
// first measures the settings and then lays out rows with those widths, so no row may be made
// before the measuring is done.
std::string UsageText(std::string_view program, std::string_view version, std::string_view purpose,
                      std::span<const SettingDoc> settings) {
  const std::string_view kHeads[] = {"Setting", "Default"};
  size_t name_width = kHeads[0].size(), fallback_width = kHeads[1].size();
  for (const SettingDoc& s : settings) {
    name_width = std::max(name_width, std::strlen(s.name));
    fallback_width = std::max(fallback_width, std::strlen(s.fallback));
  }
  auto row = [&](std::string_view a, std::string_view b, std::string_view c) {
    std::string line(a);
    // The widths are the maximum over the headings and all settings, so this unsigned subtraction
    // cannot wrap and leaves at least two spaces. With a longest name of 12 bytes, the 7-byte
    // "Setting" gets 12 + 2 - 7 = 7 spaces.
    line.append(name_width + 2 - a.size(), ' ');
    line.append(b);
    line.append(fallback_width + 2 - b.size(), ' ');
    line.append(c);
    line.push_back('\n');
    return line;
  };
  std::string out;
  out.append(program).append(" ").append(version).append("\n");
  out.append(purpose).append("\n\n");
  out.append("Usage: ").append(program).append("\n");
  out.append("Configured by environment variables only; an empty one counts as unset.\n\n");
  out.append(row(kHeads[0], kHeads[1], "Meaning"));
  for (const SettingDoc& s : settings) out.append(row(s.name, s.fallback, s.meaning));
  return out;
}

bool PrintRequestedInfo(int argc, char** argv, std::string_view program, std::string_view version,
                        std::string_view purpose, std::span<const SettingDoc> settings) {
  // Starts past the program's own name; the first match wins, so "--version --help" prints the
  // version alone.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    std::string text;
    if (arg == "--help")
      text = UsageText(program, version, purpose, settings);
    else if (arg == "--version")
      text = std::string(program) + " " + std::string(version) + "\n";
    else
      continue;
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return true;
  }
  return false;
}

}  // namespace base
