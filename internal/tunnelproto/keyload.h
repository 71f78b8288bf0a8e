// Loading an SSH private key from one configuration value that holds
// either the path of a key file or the key text itself.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ssh/keys/signer.h"

namespace tunnelproto {

// True when v begins with "/", "./" or "~", or holds no "-----BEGIN".
bool isFilePath(const std::string& v);

// The longest value taken for a path that an error may name.
inline constexpr size_t kNamedPathLimit = 128;

// Whether a value taken for a path may be named in an error: at most
// kNamedPathLimit bytes, none of them a blank or a control (bytes up to
// 0x20, and 0x7f). Key text that lacks its "-----BEGIN" line (base64 of a
// whole key file, the body alone, a line of it with its break) is longer
// or holds a line break, so it is never printed for a path.
bool NameablePath(std::string_view v);

// base::ReadFile(path) for a value that should name a key file. For a
// value NameablePath refuses, the error does not hold it: "<unnamed> (N
// bytes, not shown): reason", with the system's reason.
base::Expected<std::string> ReadKeyFile(const std::string& path, std::string_view unnamed);

// Reads the key file (a path) or takes the value's own bytes, and parses
// them: "read key file %s: %w", "parse private key: %w"; a value that
// cannot be read and is no path NameablePath accepts gives "the value is
// neither key text nor a readable file (N bytes, not shown): reason".
base::Expected<std::shared_ptr<ssh::keys::Signer>> LoadPrivateKey(const std::string& keyOrPath);

// For a path whose file others than its owner may use (sshd's rule: any
// of the permission bits 077 set), logs "WARN: private key file %s (%s)
// is open to group or others (mode %04o); chmod 600 it" with the path and
// variable. Never refuses the key, and says nothing for inline key text or
// a file it cannot stat (loading the key reports that).
void WarnIfKeyFileOpen(const std::string& keyOrPath, const char* variable);

// LoadPrivateKey, then, for a path, the OpenSSH certificate in
// keyOrPath + "-cert.pub" when one for this key is there (logging
// "Auto-loaded %s"); every problem with the certificate file falls back to
// the plain key silently.
base::Expected<std::shared_ptr<ssh::keys::Signer>> LoadSigner(const std::string& keyOrPath);

// The first key line that parses in keyPath + "-cert.pub", as OpenSSH
// leaves a certificate beside its key: nullptr when there is no such file;
// an error when it cannot be read or no line parses. Not checked to be a
// certificate.
base::Expected<std::shared_ptr<const ssh::keys::PublicKey>> ReadKeyBeside(const std::string& keyPath);

// The signer that offers the certificate in keyOrPath + "-cert.pub" with
// signer's key, when keyOrPath is a path and that file holds a certificate
// of this key (logging "Auto-loaded %s"); nullptr otherwise.
std::shared_ptr<ssh::keys::Signer> CertSignerBeside(const std::string& keyOrPath,
                                                    const std::shared_ptr<ssh::keys::Signer>& signer);

}  // namespace tunnelproto
