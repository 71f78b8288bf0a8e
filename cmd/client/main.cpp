// tunnel-client: reads its environment, loads its key, and keeps one
// tunnel to the server up for ever.
#include <cstdlib>
#include <optional>

#include "base/asio.h"
#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "client/client_metrics.h"
#include "client/loop.h"
#include "metrics/http_server.h"
#include "ssh/crypto/packet_cipher.h"
#include "tunnelproto/keyload.h"

int main() {
  LOGF("tunnel-client starting");
  base::RaiseOpenFilesLimit();
  client::Settings s;
  s.serverAddr = base::envRequired("TUNNEL_SERVER");
  s.domain = base::envRequired("TUNNEL_DOMAIN");
  s.keyPath = base::envOr("TUNNEL_KEY", "/keys/id_ed25519");
  s.authUser = base::envOr("TUNNEL_AUTH_USER", "");
  s.authPass = base::envOr("TUNNEL_AUTH_PASS", "");
  std::string localPortStr = base::envOr("TUNNEL_PORT", "8080");
  s.knownHostsPath = base::envOr("TUNNEL_KNOWN_HOSTS", "/keys/known_hosts");
  // Optional: the ciphers to offer, in order (for example to compare two).
  std::string ciphers = base::envOr("TUNNEL_CIPHERS", "");
  for (auto c : base::Split(ciphers, ',')) {
    std::string name(base::TrimSpace(c));
    if (name.empty()) continue;
    if (!ssh::crypto::FindCipher(name)) {
      LOGF("Invalid TUNNEL_CIPHERS=%s: unknown cipher %s", base::Quote(ciphers).c_str(), base::Quote(name).c_str());
      return 1;
    }
    s.ciphers.push_back(std::move(name));
  }

  std::string why;
  auto port = base::ParseDecimal(localPortStr, &why);
  if (!port) {
    LOGF("Invalid TUNNEL_PORT=%s: parsing %s: %s", base::Quote(localPortStr).c_str(),
         base::Quote(localPortStr).c_str(), why.c_str());
    return 1;
  }
  s.localPort = *port;

  std::string metricsAddr = base::envOr("METRICS_ADDR", "");
  std::optional<asio::ip::tcp::endpoint> metricsAt;
  if (!metricsAddr.empty()) {
    auto ep = metrics::ParseListenAddress(metricsAddr);
    if (!ep) {
      LOGF("Invalid METRICS_ADDR=%s: %s", base::Quote(metricsAddr).c_str(), ep.error().Message().c_str());
      return 1;
    }
    metricsAt = *ep;
  }

  auto signer = tunnelproto::LoadPrivateKey(s.keyPath);
  if (!signer) {
    LOGF("Failed to load private key: %s", signer.error().Message().c_str());
    return 1;
  }
  LOGF("Loaded key from %s", tunnelproto::isFilePath(s.keyPath) ? s.keyPath.c_str() : "TUNNEL_KEY");
  // The server protects a route only when both are set; one alone is
  // most likely a mistake, and the route goes out open.
  if (!s.authUser.empty() && s.authPass.empty())
    LOGF("WARN: TUNNEL_AUTH_USER is set but TUNNEL_AUTH_PASS is empty: the route will be published without "
         "authentication");
  if (s.authUser.empty() && !s.authPass.empty())
    LOGF("WARN: TUNNEL_AUTH_PASS is set but TUNNEL_AUTH_USER is empty: the route will be published without "
         "authentication");

  asio::io_context io;
  if (metricsAt) {
    auto& counts = client::Metrics();
    auto served = metrics::Serve(io.get_executor(), *metricsAt,
                                 {[&counts] { return counts.registry.Render(); }, [&counts] { return counts.Health(); }});
    if (!served) {
      LOGF("Metrics server error: %s", served.error().Message().c_str());
      return 1;
    }
  }
  // A certificate beside the key file goes first; the plain key follows
  // for a server that does not take the certificate.
  std::vector<std::shared_ptr<ssh::keys::Signer>> signers;
  if (auto cert = tunnelproto::CertSignerBeside(s.keyPath, *signer)) signers.push_back(cert);
  signers.push_back(*signer);
  asio::co_spawn(asio::make_strand(io), client::RunReconnectLoop(std::move(s), std::move(signers)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      LOGF("client loop failed: %s", ex.what());
    }
    std::_Exit(1);
  });
  io.run();
  return 0;
}
