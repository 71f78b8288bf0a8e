// Connect.
#include "client/ssh.h"

#include <cctype>
#include <memory>

#include "tunnelproto/protocol.h"

namespace client {

asio::awaitable<base::Expected<std::shared_ptr<ssh::Connection>>> Connect(
    std::string addr, std::vector<std::shared_ptr<ssh::keys::Signer>> signers, std::string knownHostsPath,
    std::vector<std::string> ciphers, std::optional<RefusedHostKey>* refused) {
  ssh::ClientConfig cfg;
  cfg.algorithms.ciphers = std::move(ciphers);
  cfg.user = tunnelproto::kTunnelUser;
  cfg.signers = std::move(signers);
  // The transport keeps the check for the host keys of later key
  // exchanges, so what it notes lives as long as the check.
  auto noted = std::make_shared<std::optional<RefusedHostKey>>();
  cfg.host_key_callback = [check = ssh::hostkeys::KnownHostsCallback(std::move(knownHostsPath)), noted](
                              std::string_view dialled, const ssh::keys::PublicKey& key) -> base::Expected<void> {
    auto r = check(dialled, key);
    if (!r) {
      // Looked up in lower case, as ssh does.
      std::string name = ssh::hostkeys::KnownHostsName(dialled);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      *noted = RefusedHostKey{std::move(name), key.Type(), key.Underlying().Fingerprint()};
    }
    return r;
  };
  cfg.handshake_timeout = kDialTimeout;
  auto c = co_await ssh::Dial(addr, cfg);
  if (!c) {
    if (refused) *refused = *noted;
    co_return base::FailWrap("SSH dial " + addr, c.error());
  }
  co_return (*c)->StartConnection();
}

}  // namespace client
