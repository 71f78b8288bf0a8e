// Key values: path or inline key text, and the certificate beside a key
// file.
#include "tunnelproto/keyload.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "ssh/keys/authorized_keys.h"

namespace tunnelproto {

// Turns one configuration value into a signer. isFilePath decides between path and key text,
// LoadPrivateKey gets the bytes and parses them, and LoadSigner then prefers a signer offering the
// certificate beside the key file. The same test gates the certificate lookup and the permission
// warning, so a value classed as key text touches no file. Text without a BEGIN marker is classed
// as a path, so read errors consult NameablePath before they quote the value.
bool isFilePath(const std::string& v) {
  return base::StartsWith(v, "/") || base::StartsWith(v, "./") || base::StartsWith(v, "~") ||
         v.find("-----BEGIN") == std::string::npos;
}

bool NameablePath(std::string_view v) {
  if (v.size() > kNamedPathLimit) return false;
  for (char ch : v) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the test below, refusing
    // UTF-8 paths.
    unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

base::Expected<std::string> ReadKeyFile(const std::string& path, std::string_view unnamed) {
  auto read = base::ReadFile(path);
  if (read || NameablePath(path)) return read;
  // The reason without the path ReadFile puts before it; any other form
  // of message is dropped whole rather than risk printing the value.
  const std::string& message = read.error().Message();
  // Stays empty when neither prefix matches, so the error then ends after the byte count.
  std::string reason;
  for (std::string_view op : {"open ", "read "}) {
    std::string prefix = std::string(op) + path + ": ";
    if (base::StartsWith(message, prefix)) reason = ": " + message.substr(prefix.size());
  }
  return base::Fail(std::string(unnamed) + base::Sprintf(" (%zu bytes, not shown)", path.size()) + reason,
                    read.error().Code());
}

base::Expected<std::shared_ptr<ssh::keys::Signer>> LoadPrivateKey(const std::string& keyOrPath) {
  std::string bytes;
  if (isFilePath(keyOrPath)) {
    // A relative path counts from the working directory; "~" is literal.
    auto read = ReadKeyFile(keyOrPath, "the value is neither key text nor a readable file");
    if (!read) {
      // The read error already names the path ("open PATH: reason"), when
      // it may.
      if (!NameablePath(keyOrPath)) return std::unexpected(read.error());
      return base::FailWrap("read key file " + keyOrPath, read.error());
    }
    bytes = std::move(*read);
  } else {
    bytes = keyOrPath;
  }
  auto signer = ssh::keys::ParsePrivateKey(base::AsBytes(bytes));
  // Wiped before the result is tested, so a failed parse clears this buffer too.
  base::SecureWipe(bytes.data(), bytes.size());
  if (!signer) return base::FailWrap("parse private key", signer.error());
  return *signer;
}

void WarnIfKeyFileOpen(const std::string& keyOrPath, const char* variable) {
  if (!isFilePath(keyOrPath)) return;
  struct stat st {};
  // The file a secret's symlink points at is the one that counts.
  if (::stat(keyOrPath.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
  WARNF("private key file %s (%s) is open to group or others (mode %04o); chmod 600 it", keyOrPath.c_str(), variable,
        static_cast<unsigned>(st.st_mode & 07777));
}

base::Expected<std::shared_ptr<const ssh::keys::PublicKey>> ReadKeyBeside(const std::string& keyPath) {
  std::string certPath = keyPath + "-cert.pub";
  std::error_code ec;
  // With an error_code, a failed lookup gives false instead of throwing, and counts as no
  // certificate.
  if (!std::filesystem::exists(certPath, ec)) return nullptr;
  TRY(std::string text, base::ReadFile(certPath));
  std::optional<base::Error> first_error;
  for (auto piece : base::Split(text, '\n')) {
    std::string_view line = base::TrimSpace(piece);
    if (line.empty() || line.front() == '#') continue;
    auto parsed = ssh::keys::ParseAuthorizedKey(line);
    if (parsed) return parsed->key;
    // Only the first failure is kept, and a later line that parses discards it.
    if (!first_error) first_error = parsed.error();
  }
  if (first_error) return std::unexpected(*first_error);
  // Reached only when every line is blank or a comment.
  return base::Fail("no key in " + certPath, base::ErrorCode::kParse);
}

std::shared_ptr<ssh::keys::Signer> CertSignerBeside(const std::string& keyOrPath,
                                                    const std::shared_ptr<ssh::keys::Signer>& signer) {
  if (!isFilePath(keyOrPath)) return nullptr;
  auto cert = ReadKeyBeside(keyOrPath);
  // The order matters: the result is tested before it is dereferenced, and the pointer before
  // IsCertificate.
  if (!cert || !*cert || !(*cert)->IsCertificate()) return nullptr;
  auto cert_signer = ssh::keys::NewCertSigner(*cert, signer);
  if (!cert_signer) return nullptr;
  LOGF("Auto-loaded %s-cert.pub", keyOrPath.c_str());
  return *cert_signer;
}

base::Expected<std::shared_ptr<ssh::keys::Signer>> LoadSigner(const std::string& keyOrPath) {
  // The key comes first because the certificate signer is built on it; a bad key fails before any
  // certificate is sought.
  TRY(auto signer, LoadPrivateKey(keyOrPath));
  if (auto cert = CertSignerBeside(keyOrPath, signer)) return cert;
  return signer;
}

}  // namespace tunnelproto
