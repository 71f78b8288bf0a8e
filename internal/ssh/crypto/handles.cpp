// libcrypto error text.
#include "ssh/crypto/handles.h"

#include <openssl/err.h>

#include "base/strings.h"

namespace ssh::crypto {

base::Error OpenSslError(const char* what) {
  // Takes the oldest queued error; the rest are cleared below so that a later failure does not
  // report a stale reason.
  unsigned long code = ERR_get_error();
  std::string reason = "unknown error";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    reason = buf;
  }
  ERR_clear_error();
  return base::Error(base::Sprintf("%s: %s", what, reason.c_str()));
}

}  // namespace ssh::crypto
