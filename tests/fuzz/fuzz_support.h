// Helpers shared by the fuzz targets: a check that aborts (so libFuzzer
// records the input) and the fixed signers of fixed_keys.h.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "ssh/keys/signer.h"
#include "fixed_keys.h"

namespace fuzz {

// A broken property, not a rejected input: report and abort.
#define FUZZ_CHECK(cond, what)                                                \
  do {                                                                        \
    if (!(cond)) {                                                            \
      std::fprintf(stderr, "fuzz property failed: %s (%s:%d)\n", what,        \
                   __FILE__, __LINE__);                                       \
      std::abort();                                                           \
    }                                                                         \
  } while (0)

inline base::ByteView AsView(const uint8_t* data, size_t size) { return base::ByteView(data, size); }

// The fixed keys as signers, parsed once.
inline const std::vector<std::shared_ptr<ssh::keys::Signer>>& FixedSigners() {
  static const std::vector<std::shared_ptr<ssh::keys::Signer>> signers = [] {
    std::vector<std::shared_ptr<ssh::keys::Signer>> v;
    for (std::string_view pem : kFixedKeys) {
      auto s = ssh::keys::ParsePrivateKey(
          base::ByteView(reinterpret_cast<const uint8_t*>(pem.data()), pem.size()));
      if (!s) {
        std::fprintf(stderr, "fixed key: %s\n", s.error().Message().c_str());
        std::abort();
      }
      v.push_back(*s);
    }
    return v;
  }();
  return signers;
}

}  // namespace fuzz
