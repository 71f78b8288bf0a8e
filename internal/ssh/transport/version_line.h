// The peer's identification line (RFC 4253 section 4.2): the lines a server
// may send before it, the "SSH-protoversion-softwareversion SP comments"
// line itself and their length caps. Pure: the transport reads the bytes
// and hands over what it has buffered.
#pragma once

#include <cstddef>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace ssh {

// The identification line, CR LF included, is at most this long.
inline constexpr size_t kMaxVersionLine = 255;
// Lines before it (LF included) get a little more room.
inline constexpr size_t kMaxPreVersionLine = 1024;

// Who sends the lines read: only a server may precede its identification
// line with other lines.
enum class VersionSender { kClient, kServer };

// One step of reading the peer's lines.
struct VersionLine {
  enum class Kind {
    kNeedMore,  // no whole line buffered yet; nothing consumed
    kSkipped,   // a line before the identification line, consumed
    kVersion,   // the identification line, consumed
  };
  Kind kind = Kind::kNeedMore;
  // Bytes of the buffer this step took (the line and its LF).
  size_t consumed = 0;
  // kVersion: the whole line without CR LF ("SSH-2.0-OpenSSH_9.2 comment").
  std::string version;
  // kVersion: the softwareversion field (up to the first space; may be empty).
  std::string software_version;
};

// Reads the peer's lines one at a time. Not thread-safe; one per
// connection, for the duration of the version exchange.
class VersionLineReader {
 public:
  // max_pre_lines bounds the lines a server may send before its
  // identification line.
  VersionLineReader(VersionSender sender, size_t max_pre_lines)
      : sender_(sender), max_pre_lines_(max_pre_lines) {}

  // Examines the start of buffered (the bytes received and not yet
  // consumed) and says what its first line is. A line ends at LF; one CR
  // before it is dropped. Accepted versions are "SSH-2.0-" and "SSH-1.99-"
  // (RFC 4253 section 5.1), printable US-ASCII only. Errors (ErrorCode::
  // kProtocol): "ssh: identification line too long" (an "SSH-" line over
  // kMaxVersionLine with CR LF counted, or no LF within kMaxPreVersionLine
  // bytes), "ssh: incompatible protocol version %q", "ssh: invalid
  // character in identification line", "ssh: invalid identification line
  // from client" (a client sent another line first), "ssh: too many lines
  // before the identification line".
  base::Expected<VersionLine> Next(base::ByteView buffered);

 private:
  VersionSender sender_;
  size_t max_pre_lines_;
  size_t skipped_ = 0;
};

}  // namespace ssh
