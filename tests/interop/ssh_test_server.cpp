// ssh_test_server: a minimal SSH server on the library's server handshake,
// for the interop suites. It authenticates public keys against an
// authorized-keys file and reports every connection on standard output,
// one flushed line each:
//   LISTENING <port>
//   AUTH-OK user=<user> key=<fingerprint> from=<remote> kex=<..> hostkey=<..>
//       cipher=<c2s> mac=<c2s or -> strict=<yes|no>        (one line)
//   HANDSHAKE-FAILED from=<remote>: <error text>
//   CLOSED from=<remote>: <why the authenticated connection ended>
// SIGINT and SIGTERM stop it with status 0, so a sanitizer build reports
// leaks at exit.
//
// Usage: ssh_test_server --listen 127.0.0.1:PORT|[::1]:PORT --host-key FILE...
//          --authorized-keys FILE [--ciphers a,b] [--kex a,b] [--macs a,b]
//          [--max-auth-tries N] [--auth-timeout-ms N]
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "ssh/server.h"
#include "ssh/transport/transport.h"
#include "tests/interop/tool_common.h"

namespace {

constexpr const char* kTool = "ssh_test_server";
constexpr int kThreads = 4;

using testtool::Emit;
using testtool::OneLine;
using testtool::SplitList;

[[noreturn]] void die(const std::string& message) { testtool::Die(kTool, message); }

struct Options : testtool::ServerKeyOptions {
  ssh::Algorithms algorithms;
  int max_auth_tries = 6;
  int auth_timeout_ms = 20000;
};

Options parseArgs(int argc, char** argv) {
  Options o;
  testtool::ParseOptions(kTool, argc, argv, [&](const std::string& arg, const auto& value) {
    if (testtool::TakeServerKeyOption(arg, value, &o)) return true;
    if (testtool::TakeAlgorithmOption(arg, value, &o.algorithms)) return true;
    if (arg == "--max-auth-tries") {
      o.max_auth_tries = std::stoi(value());
    } else if (arg == "--auth-timeout-ms") {
      o.auth_timeout_ms = std::stoi(value());
    } else {
      return false;
    }
    return true;
  });
  if (o.listen.empty() || o.host_keys.empty() || o.authorized_keys.empty()) {
    die("usage: --listen ADDR --host-key FILE... --authorized-keys FILE");
  }
  return o;
}

asio::awaitable<void> handleConn(asio::ip::tcp::socket socket,
                                 std::shared_ptr<const ssh::ServerConfig> config) {
  std::string remote;
  std::shared_ptr<ssh::ServerConn> conn =
      co_await testtool::Handshake(std::move(socket), config, &remote);
  if (!conn) co_return;
  const std::shared_ptr<ssh::Transport>& t = conn->TransportPtr();
  const auto& n = t->Negotiated();
  auto key = conn->AuthenticatedKey();
  Emit("AUTH-OK user=" + OneLine(conn->User()) + " key=" + (key ? key->Fingerprint() : "-") +
       " from=" + conn->RemoteAddr() + " kex=" + n.kex + " hostkey=" + n.host_key +
       " cipher=" + n.cipher_c2s + " mac=" + (n.mac_c2s.empty() ? "-" : n.mac_c2s) +
       " strict=" + (t->StrictKex() ? "yes" : "no"));

  // Nothing above the transport runs here: drain the peer's packets until
  // it goes away, so the client sees a live connection after its login.
  for (;;) {
    auto packet = co_await t->ReadPacket();
    if (!packet) {
      Emit("CLOSED from=" + remote + ": " + OneLine(packet.error().Message()));
      break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opts = parseArgs(argc, argv);

  auto config = testtool::ServerKeysConfig(kTool, opts.host_keys, opts.authorized_keys);
  config->max_auth_tries = opts.max_auth_tries;
  config->auth_timeout = std::chrono::milliseconds(opts.auth_timeout_ms);
  config->algorithms = opts.algorithms;

  asio::io_context ioc(kThreads);
  asio::ip::tcp::acceptor acceptor(ioc);
  testtool::Listen(kTool, acceptor, opts.listen);
  std::shared_ptr<const ssh::ServerConfig> shared = config;
  asio::co_spawn(ioc, testtool::AcceptLoop(kTool, acceptor, ioc, handleConn, shared),
                 testtool::ReportEscape(kTool, "acceptLoop"));
  testtool::RunUntilSignal(ioc, kThreads);
  return 0;
}
