// Loading an SSH private key from one configuration value that holds
// either the path of a key file or the key text itself.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "ssh/keys/signer.h"

namespace tunnelproto {

// True when v begins with "/", "./" or "~", or holds no "-----BEGIN".
bool isFilePath(const std::string& v);

// Reads the key file (a path) or takes the value's own bytes, and parses
// them: "read key file %s: %w", "parse private key: %w".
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
