// File reading and log-safe text.
#include "base/files.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/strings.h"

namespace base {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

namespace {

// Takes over fd and closes it on every return, so callers must not close it again.
Expected<std::string> readAll(int fd, const std::string& path, size_t max_bytes = SIZE_MAX) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail("read " + path + ": " + ErrnoText(err), ErrorCode::kIo);
    }
    if (n == 0) break;
    // out never grows past max_bytes, so the subtraction cannot wrap, whereas adding n to the size
    // could. A file of exactly max_bytes passes; one more byte fails.
    if (static_cast<size_t>(n) > max_bytes - out.size()) {
      ::close(fd);
      return Fail("read " + path + ": larger than " + std::to_string(max_bytes) + " bytes", ErrorCode::kIo);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Expected<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path + ": " + ErrnoText(errno), ErrorCode::kIo);
  return readAll(fd, path);
}

Expected<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail("open " + path + ": " + ErrnoText(errno), ErrorCode::kIo);
  struct stat st {};
  // Checks the descriptor already open, not the path, so the file tested is the one read even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail("stat " + path + ": " + ErrnoText(err), ErrorCode::kIo);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail("read " + path + ": not a regular file", ErrorCode::kIo);
  }
  return readAll(fd, path, max_bytes);
}

std::string EscapeControls(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  auto escape = [&](unsigned char c) {
    out += "\\x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  };
  for (size_t i = 0; i < s.size();) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
    // characters below.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) {
      escape(c);
      ++i;
      continue;
    }
    uint32_t cp = 0;
    // A length of 0 is treated as one byte to keep as it is, which also keeps the loop moving
    // forward. For ASCII, n is 1 and cp stays 0, so the rune check is skipped.
    size_t n = c < 0x80 ? 1 : Utf8Sequence(s, i, &cp);
    if (n == 0) n = 1;
    if (n > 1 && LogUnsafeRune(cp)) {
      for (size_t k = 0; k < n; ++k) escape(static_cast<unsigned char>(s[i + k]));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

void RaiseOpenFilesLimit() {
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    // Only the soft limit changes, which needs no privilege. If either call fails, the old limit
    // silently stays in force.
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace base
