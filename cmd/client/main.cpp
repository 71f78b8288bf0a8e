// tunnel-client: reads its environment, loads its key, and keeps one
// tunnel to the server up for ever.
#include <cstdlib>
#include <optional>

#include "base/asio.h"
#include "base/env.h"
#include "base/files.h"
#include "base/io_pool.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/usage.h"
#include "client/client_metrics.h"
#include "client/loop.h"
#include "client/tunnel.h"
#include "metrics/http_server.h"
#include "ssh/crypto/packet_cipher.h"
#include "tunnelproto/keyload.h"

namespace {

// What --help lists: every variable main reads, with its default.
constexpr base::SettingDoc kSettings[] = {
    {"TUNNEL_SERVER", "required", "the tunnel server's SSH address, host:port"},
    {"TUNNEL_DOMAIN", "required", "the name to publish"},
    {"TUNNEL_KEY", "/keys/id_ed25519", "the client's key: a path, or the key text itself"},
    {"TUNNEL_AUTH_USER", "empty", "Basic-authentication user for the route"},
    {"TUNNEL_AUTH_PASS", "empty", "Basic-authentication password (the route is protected only when both are set)"},
    {"TUNNEL_PORT", "8080", "port of the local service"},
    {"TUNNEL_TARGET_HOST", "127.0.0.1", "host of the local service: a name, an IPv4 address or [IPv6]"},
    {"TUNNEL_KNOWN_HOSTS", "/keys/known_hosts", "known-hosts file with the tunnel server's host key"},
    {"TUNNEL_CIPHERS", "empty", "ciphers to offer, in order, comma-separated (empty: the fastest here first)"},
    {"METRICS_ADDR", "empty", "host:port of /metrics and /healthz (empty: off), e.g. 127.0.0.1:9101"},
    {"RELAY_LOOPS", "0", "threads a busy relay may move to (0: none; auto: CPUs - 1, at most 8)"},
};

}  // namespace

// Settings are read and checked first, and a bad value ends the process with status 1 before any
// connection is tried. The key, the optional metrics listener and the tunnel coroutine follow;
// nothing queued on the event loop runs until io.run() at the end.
int main(int argc, char** argv) {
  // Comes before the environment is read, so help can be printed without the required variables
  // being set.
  if (base::PrintRequestedInfo(argc, argv, "tunnel-client", TUNNEL_VERSION,
                               "Keeps a tunnel to a tunnel-server up and relays its connections to a local service.",
                               kSettings))
    return 0;
  LOGF("tunnel-client starting");
  base::RaiseOpenFilesLimit();
  // Filled step by step and moved into the reconnect loop near the end, so every use of it has to
  // stand above that move.
  client::Settings s;
  s.serverAddr = base::envRequired("TUNNEL_SERVER");
  s.domain = base::envRequired("TUNNEL_DOMAIN");
  s.keyPath = base::envOr("TUNNEL_KEY", "/keys/id_ed25519");
  s.authUser = base::envOr("TUNNEL_AUTH_USER", "");
  s.authPass = base::envOr("TUNNEL_AUTH_PASS", "");
  std::string localPortStr = base::envOr("TUNNEL_PORT", "8080");
  std::string target_host = base::envOr("TUNNEL_TARGET_HOST", "127.0.0.1");
  s.knownHostsPath = base::envOr("TUNNEL_KNOWN_HOSTS", "/keys/known_hosts");
  // Optional: the ciphers to offer, in order (for example to compare two).
  std::string ciphers = base::envOr("TUNNEL_CIPHERS", "");
  // Order is kept and blank entries are dropped: "a, ,b" yields a and then b. An empty setting
  // leaves s.ciphers empty.
  for (auto c : base::Split(ciphers, ',')) {
    std::string name(base::TrimSpace(c));
    if (name.empty()) continue;
    // One unknown name stops the start-up instead of being skipped, so a typing error cannot
    // quietly shorten the list.
    if (!ssh::crypto::FindCipher(name)) {
      LOGF("Invalid TUNNEL_CIPHERS=%s: unknown cipher %s", base::Quote(ciphers).c_str(), base::Quote(name).c_str());
      return 1;
    }
    s.ciphers.push_back(std::move(name));
  }

  // Receives the parser's reason on failure, for the log line below.
  std::string why;
  auto port = base::ParseDecimal(localPortStr, &why);
  if (!port) {
    LOGF("Invalid TUNNEL_PORT=%s: parsing %s: %s", base::Quote(localPortStr).c_str(),
         base::Quote(localPortStr).c_str(), why.c_str());
    return 1;
  }
  s.localPort = *port;
  // Used as given, as before; only the warning is new.
  if (s.localPort < 1 || s.localPort > 65535)
    WARNF("TUNNEL_PORT=%lld is not a TCP port (1-65535): every forwarded connection will fail",
          static_cast<long long>(s.localPort));
  // Parsed once here, so a malformed host shows up at start-up and not at the first relayed
  // connection.
  auto target = client::ParseTargetHost(target_host);
  if (!target) {
    LOGF("Invalid TUNNEL_TARGET_HOST=%s: %s", base::Quote(target_host).c_str(), target.error().Message().c_str());
    return 1;
  }
  s.target_host = std::move(*target);

  std::string metrics_addr = base::envOr("METRICS_ADDR", "");
  // Stays empty when metrics are off. The address is checked now, but listening waits until the
  // key has loaded and the event loop exists.
  std::optional<asio::ip::tcp::endpoint> metrics_at;
  if (!metrics_addr.empty()) {
    auto ep = metrics::ParseListenAddress(metrics_addr);
    if (!ep) {
      LOGF("Invalid METRICS_ADDR=%s: %s", base::Quote(metrics_addr).c_str(), ep.error().Message().c_str());
      return 1;
    }
    metrics_at = *ep;
  }

  auto signer = tunnelproto::LoadPrivateKey(s.keyPath);
  if (!signer) {
    LOGF("Failed to load private key: %s", signer.error().Message().c_str());
    return 1;
  }
  // TUNNEL_KEY may hold the key text itself, so the value is logged only when it is a path;
  // otherwise the variable's name stands in, which keeps the private key out of the log.
  LOGF("Loaded key from %s", tunnelproto::isFilePath(s.keyPath) ? s.keyPath.c_str() : "TUNNEL_KEY");
  tunnelproto::WarnIfKeyFileOpen(s.keyPath, "TUNNEL_KEY");
  // The server protects a route only when both are set; one alone is
  // most likely a mistake, and the route goes out open.
  if (!s.authUser.empty() && s.authPass.empty())
    LOGF("WARN: TUNNEL_AUTH_USER is set but TUNNEL_AUTH_PASS is empty: the route will be published without "
         "authentication");
  if (s.authUser.empty() && !s.authPass.empty())
    LOGF("WARN: TUNNEL_AUTH_PASS is set but TUNNEL_AUTH_USER is empty: the route will be published without "
         "authentication");

  // One thread runs the loop; the connection needs no strand on it.
  asio::io_context io(1);
  base::RelayLoops::StartFromSetting(base::envOr("RELAY_LOOPS", "0"));
  if (metrics_at) {
    auto& counts = client::Metrics();
    // Reads s.route, so it must run before s is moved away below.
    client::WatchRoute(s.route);
    // The callbacks capture what the reference counts refers to, not a local copy, so that object
    // must outlive the server.
    auto served = metrics::Serve(io.get_executor(), *metrics_at,
                                 {[&counts] { return counts.registry.Render(); }, [&counts] { return counts.Health(); }});
    // Metrics are optional, but once asked for, failing to serve them ends the process.
    if (!served) {
      LOGF("Metrics server error: %s", served.error().Message().c_str());
      return 1;
    }
  }
  // A certificate beside the key file goes first; the plain key follows
  // for a server that does not take the certificate.
  std::vector<std::shared_ptr<ssh::keys::Signer>> signers;
  // Reads s.keyPath, so it too belongs before the move. Without a certificate the list holds just
  // the plain key.
  if (auto cert = tunnelproto::CertSignerBeside(s.keyPath, *signer)) signers.push_back(cert);
  signers.push_back(*signer);
  // The handler gets a null pointer when the coroutine returns normally and the exception when one
  // escapes it.
  asio::co_spawn(io.get_executor(), client::RunReconnectLoop(std::move(s), std::move(signers)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      LOGF("client loop failed: %s", ex.what());
    }
    // Ends the process at once, without running destructors. Merely returning could leave io.run()
    // busy with the metrics listener while no tunnel exists.
    std::_Exit(1);
  });
  // Blocks while the loop has work; all handlers on io run on this thread, one at a time.
  io.run();
  return 0;
}
