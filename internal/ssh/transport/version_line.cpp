// The peer's identification line (RFC 4253 sections 4.2 and 5.1).
#include "ssh/transport/version_line.h"

#include <algorithm>
#include <string_view>

#include "base/strings.h"

namespace ssh {

namespace {

// Classifies the first line of the bytes buffered from the peer as incomplete, skipped or the
// identification line, and rejects whatever breaks the length, version or character rules. The
// caller drops the consumed bytes and calls again with the rest, until it gets kVersion or an
// error. Only the count of skipped lines persists between calls.
base::Error protocolError(std::string text) { return base::Error(std::move(text), base::ErrorCode::kProtocol); }

}  // namespace

base::Expected<VersionLine> VersionLineReader::Next(base::ByteView buffered) {
  std::string_view have = base::AsText(buffered);
  size_t nl = have.substr(0, kMaxPreVersionLine).find('\n');
  // An "SSH-" prefix with 255 bytes and no LF already means a line of at least 256, so waiting for
  // more cannot help.
  if (nl == std::string_view::npos) {
    // Refuse as soon as the cap is certain, whatever the reads' sizes were.
    if (have.size() >= kMaxPreVersionLine ||
        (have.size() >= kMaxVersionLine && base::StartsWith(have, "SSH-")))
      return std::unexpected(protocolError("ssh: identification line too long"));
    return VersionLine{};
  }
  std::string_view text = have.substr(0, nl);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  VersionLine out;
  out.consumed = nl + 1;
  if (base::StartsWith(text, "SSH-")) {
    // CR LF counts as two bytes even when the line ended in a bare LF, so the text may be at most
    // 253 bytes.
    if (text.size() + 2 > kMaxVersionLine)
      return std::unexpected(protocolError("ssh: identification line too long"));
    std::string_view rest;
    if (base::StartsWith(text, "SSH-2.0-")) {
      rest = text.substr(8);
    } else if (base::StartsWith(text, "SSH-1.99-")) {
      rest = text.substr(9);
    } else {
      return std::unexpected(protocolError("ssh: incompatible protocol version " + base::QuotePeer(text)));
    }
    for (char c : text) {
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
        return std::unexpected(protocolError("ssh: invalid character in identification line"));
    }
    out.kind = VersionLine::Kind::kVersion;
    out.version = std::string(text);
    out.software_version = std::string(rest.substr(0, rest.find(' ')));
    return out;
  }
  if (sender_ == VersionSender::kClient)
    return std::unexpected(protocolError("ssh: invalid identification line from client"));
  // With max_pre_lines_ at 2, the third such line fails.
  if (++skipped_ > max_pre_lines_)
    return std::unexpected(protocolError("ssh: too many lines before the identification line"));
  out.kind = VersionLine::Kind::kSkipped;
  return out;
}

}  // namespace ssh
