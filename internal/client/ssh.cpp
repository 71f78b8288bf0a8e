// Connect.
#include "client/ssh.h"

#include "tunnelproto/protocol.h"

namespace client {

asio::awaitable<base::Expected<std::shared_ptr<ssh::Connection>>> Connect(
    std::string addr, std::vector<std::shared_ptr<ssh::keys::Signer>> signers, std::string knownHostsPath,
    std::vector<std::string> ciphers) {
  ssh::ClientConfig cfg;
  cfg.algorithms.ciphers = std::move(ciphers);
  cfg.user = tunnelproto::kTunnelUser;
  cfg.signers = std::move(signers);
  cfg.host_key_callback = ssh::hostkeys::KnownHostsCallback(std::move(knownHostsPath));
  cfg.handshake_timeout = kDialTimeout;
  auto c = co_await ssh::Dial(addr, cfg);
  if (!c) co_return base::FailWrap("SSH dial " + addr, c.error());
  co_return (*c)->StartConnection();
}

}  // namespace client
