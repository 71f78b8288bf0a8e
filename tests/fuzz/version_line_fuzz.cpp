// The peer's identification line and the lines a server may send before it
// (RFC 4253 section 4.2), read as the transport reads them: the bytes
// buffered so far, more appended whenever a line is incomplete. However
// the bytes are split across reads, the outcome is the same; an accepted
// line is "SSH-2.0-" or "SSH-1.99-", printable, within the length cap, and
// exactly the bytes consumed before its LF.
//
// Input: byte 0 (bit 0: the sender is a server; the rest: the number of
// lines it may send first), byte 1 the size of each read (0: one read of
// everything), then the peer's bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "ssh/transport/version_line.h"

namespace {

struct Outcome {
  std::string error;
  std::string version;
  std::string software_version;
  size_t skipped = 0;
  size_t consumed = 0;
  bool need_more = false;

  bool operator==(const Outcome&) const = default;
};

Outcome Read(ssh::VersionSender sender, size_t max_pre_lines, std::string_view input, size_t read_size) {
  ssh::VersionLineReader reader(sender, max_pre_lines);
  Outcome o;
  size_t end = read_size == 0 ? input.size() : std::min(read_size, input.size());
  for (;;) {
    auto step = reader.Next(base::AsBytes(input.substr(o.consumed, end - o.consumed)));
    if (!step) {
      FUZZ_CHECK(step.error().Is(base::ErrorCode::kProtocol), "a protocol error");
      o.error = step.error().Message();
      return o;
    }
    FUZZ_CHECK(step->consumed <= end - o.consumed, "consumed within the buffer");
    std::string_view line = input.substr(o.consumed, step->consumed);
    o.consumed += step->consumed;
    switch (step->kind) {
      case ssh::VersionLine::Kind::kNeedMore:
        FUZZ_CHECK(step->consumed == 0, "nothing consumed while waiting");
        if (end == input.size()) {
          o.need_more = true;
          return o;
        }
        end = read_size == 0 ? input.size() : std::min(end + read_size, input.size());
        break;
      case ssh::VersionLine::Kind::kSkipped:
        FUZZ_CHECK(sender == ssh::VersionSender::kServer, "only a server's lines are skipped");
        FUZZ_CHECK(!line.empty() && line.back() == '\n', "a skipped line ends at LF");
        FUZZ_CHECK(line.size() <= ssh::kMaxPreVersionLine, "a skipped line within its cap");
        FUZZ_CHECK(line.substr(0, 4) != "SSH-", "an identification line is never skipped");
        ++o.skipped;
        FUZZ_CHECK(o.skipped <= max_pre_lines, "skipped lines bounded");
        break;
      case ssh::VersionLine::Kind::kVersion: {
        const std::string& v = step->version;
        FUZZ_CHECK(line == v + "\r\n" || line == v + "\n", "the version is the line without CR LF");
        FUZZ_CHECK(v.size() + 2 <= ssh::kMaxVersionLine, "the version within its cap");
        std::string_view rest;
        if (v.starts_with("SSH-2.0-")) {
          rest = std::string_view(v).substr(8);
        } else {
          FUZZ_CHECK(v.starts_with("SSH-1.99-"), "a compatible protocol version");
          rest = std::string_view(v).substr(9);
        }
        for (char c : v) FUZZ_CHECK(c >= 0x20 && c <= 0x7e, "printable US-ASCII only");
        FUZZ_CHECK(rest.substr(0, step->software_version.size()) == step->software_version &&
                       step->software_version.find(' ') == std::string::npos &&
                       (rest.size() == step->software_version.size() ||
                        rest[step->software_version.size()] == ' '),
                   "the software version runs to the first space");
        o.version = v;
        o.software_version = step->software_version;
        return o;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto sender = data[0] & 1 ? ssh::VersionSender::kServer : ssh::VersionSender::kClient;
  size_t max_pre_lines = data[0] >> 1;
  std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  Outcome whole = Read(sender, max_pre_lines, input, 0);
  Outcome split = Read(sender, max_pre_lines, input, data[1]);
  Outcome bytes = Read(sender, max_pre_lines, input, 1);
  FUZZ_CHECK(whole == split && whole == bytes, "the outcome does not depend on how the bytes arrive");
  return 0;
}
