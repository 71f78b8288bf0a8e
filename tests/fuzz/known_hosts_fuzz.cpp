// known_hosts text (sshd(8) SSH_KNOWN_HOSTS FILE FORMAT): parsing and
// matching against fixed keys and addresses. Input: the file's text.
#include <string_view>

#include "fuzz_support.h"
#include "ssh/hostkeys/known_hosts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static constexpr std::string_view kAddrs[] = {"example.org:22", "[127.0.0.1]:2222", "[::1]:22",
                                                "host.example.org:2200"};
  const auto& signers = fuzz::FixedSigners();
  for (size_t i = 0; i < 2; ++i) {
    const auto& key = *signers[i]->Public();
    for (auto addr : kAddrs) {
      auto r = ssh::hostkeys::CheckKnownHosts(text, addr, key);
      FUZZ_CHECK(r.has_value() || base::IsHostKeyFailure(r.error().Code()), "known-hosts error code");
    }
  }
  return 0;
}
