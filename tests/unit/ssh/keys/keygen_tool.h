// Test helpers: a temporary directory removed at the end of the test, and
// running ssh-keygen / openssl there to make keys in every on-disk form.
#pragma once

// g++ 12 reports a false -Wrestrict inside std::string for "literal" + str
// (GCC bug 105329); the tests build many such strings.
#pragma GCC diagnostic ignored "-Wrestrict"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/bytes.h"

namespace keytest {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sshkeys-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // The path of name inside the directory.
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Single-quoted for sh.
inline std::string Sh(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

// Runs cmd with sh, output discarded unless redirected by cmd itself;
// returns the exit status (-1 when it did not exit normally).
inline int Shell(const std::string& cmd) {
  std::string full = "(" + cmd + ") </dev/null >/dev/null 2>&1";
  int rc = std::system(full.c_str());
  if (rc == -1 || !WIFEXITED(rc)) return -1;
  return WEXITSTATUS(rc);
}

// Runs cmd and returns its standard output.
inline std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

inline bool HaveTool(const char* name) {
  return Shell(std::string("command -v ") + name) == 0;
}

// ssh-keygen is a test dependency; fail rather than skip under CI.
#define REQUIRE_TOOL(name)                                       \
  do {                                                           \
    if (!keytest::HaveTool(name)) {                              \
      if (getenv("CI") && std::string(getenv("CI")) == "true")   \
        FAIL() << name << " is required";                        \
      GTEST_SKIP() << name << " not installed";                  \
    }                                                            \
  } while (0)

// The second field of an OpenSSH public-key line, "type base64 comment".
inline std::string PubKeyBase64(const std::string& line) {
  std::istringstream in(line);
  std::string type, b64;
  in >> type >> b64;
  return b64;
}

}  // namespace keytest
