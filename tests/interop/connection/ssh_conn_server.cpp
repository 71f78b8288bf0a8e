// ssh_conn_server: an SSH server on the library's connection layer that
// serves remote port forwarding (RFC 4254 section 7), for the interop
// suites. After public-key authentication it answers "tcpip-forward"
// global requests by listening on a fresh loopback port and turns every TCP
// connection accepted there into a "forwarded-tcpip" channel to the client,
// relayed both ways. Other global requests are declined; channel opens from
// the client are refused. It reports on standard output, one flushed line
// each:
//   LISTENING <port>
//   AUTH-OK user=<user> from=<remote>
//   HANDSHAKE-FAILED from=<remote>: <error text>
//   FORWARD bind=<address as sent> port=<port as sent>
//   FORWARD-LISTEN <port> bind=<address as sent>
//   FORWARD-CANCEL bind=<address> port=<port>
//   OPEN-FAILED <error text>
//   RELAY-DONE to_channel=<bytes> to_tcp=<bytes> kex=<completed key exchanges>
//   CLOSED from=<remote> kex=<completed key exchanges>: <why it ended>
// SIGINT and SIGTERM stop it with status 0, so a sanitizer build reports
// leaks at exit.
//
// Usage: ssh_conn_server --host-key FILE... --authorized-keys FILE
//          [--listen 127.0.0.1:0] [--rekey-bytes N[K|M|G]]
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.h"
#include "base/bytes.h"
#include "base/error.h"
#include "ssh/connection/connection.h"
#include "ssh/connection/forward.h"
#include "ssh/keys/authorized_keys.h"
#include "ssh/keys/signer.h"
#include "ssh/server.h"
#include "ssh/transport/transport.h"
#include "ssh/wire/record.h"
#include "tests/interop/connection/tool_common.h"

namespace {

constexpr const char* kTool = "ssh_conn_server";
constexpr int kThreads = 4;

using conntool::Emit;
using conntool::OneLine;

struct Options : testtool::ServerKeyOptions {
  Options() { listen = "127.0.0.1:0"; }
  uint64_t rekey_bytes = 0;  // zero keeps the library default
};

[[noreturn]] void die(const std::string& message) { conntool::Die(kTool, message); }

Options parseArgs(int argc, char** argv) {
  Options o;
  testtool::ParseOptions(kTool, argc, argv, [&](const std::string& arg, const auto& value) {
    return testtool::TakeServerKeyOption(arg, value, &o) ||
           conntool::TakeRekeyOption(kTool, arg, value, &o.rekey_bytes);
  });
  if (o.host_keys.empty() || o.authorized_keys.empty()) {
    die("usage: --host-key FILE... --authorized-keys FILE [--listen ADDR] [--rekey-bytes N]");
  }
  return o;
}

// One forward of a connection: its listener and what the client asked for.
struct Forward {
  std::string bind_addr;
  uint32_t requested_port = 0;
  uint32_t bound_port = 0;
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
};

using ForwardList = std::vector<std::shared_ptr<Forward>>;

// One accepted TCP connection of a forward, carried on its own channel.
asio::awaitable<void> forwardConnection(std::shared_ptr<ssh::Connection> conn,
                                        std::shared_ptr<Forward> fwd,
                                        asio::ip::tcp::socket socket) {
  asio::error_code ec;
  auto origin = socket.remote_endpoint(ec);
  if (ec) co_return;
  ssh::ForwardedTcpipPayload payload{fwd->bind_addr, fwd->bound_port, origin.address().to_string(),
                                     origin.port()};
  base::Bytes extra = ssh::wire::EncodeRecord(payload);
  std::string type = "forwarded-tcpip";
  auto ch = co_await conn->OpenChannel(std::move(type), std::move(extra));
  if (!ch) {
    Emit("OPEN-FAILED " + OneLine(ch.error().Message()));
    co_return;
  }
  std::shared_ptr<ssh::Channel> channel = *ch;
  conntool::RelayStats stats = co_await conntool::Relay(channel, std::move(socket));
  Emit("RELAY-DONE to_channel=" + std::to_string(stats.to_channel) + " to_tcp=" +
       std::to_string(stats.to_tcp) + " kex=" + std::to_string(conn->GetTransport().KexCount()));
}

asio::awaitable<void> acceptForwardedConnections(std::shared_ptr<ssh::Connection> conn,
                                                 std::shared_ptr<Forward> fwd) {
  auto executor = conn->GetTransport().get_executor();
  for (;;) {
    // The socket lives on the connection's strand, as the relay requires.
    auto [ec, socket] = co_await fwd->acceptor->async_accept(executor, base::kUseTuple);
    if (ec) co_return;  // closed when the forward or the connection ends
    asio::co_spawn(executor, forwardConnection(conn, fwd, std::move(socket)),
                   conntool::ReportEscape(kTool, "forwardConnection"));
  }
}

// Opens the listener of a "tcpip-forward" request and answers it.
void startForward(const std::shared_ptr<ssh::Connection>& conn, ssh::GlobalRequest& req,
                  ForwardList& forwards) {
  auto parsed = ssh::wire::DecodeRecord<ssh::TcpipForwardRequest>(req.Data());
  if (!parsed) {
    Emit("FORWARD-BAD " + OneLine(parsed.error().Message()));
    req.Reply(false);
    return;
  }
  Emit("FORWARD bind=" + OneLine(parsed->BindAddr) + " port=" + std::to_string(parsed->BindPort));
  auto executor = conn->GetTransport().get_executor();
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(executor);
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  asio::error_code ec;
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    Emit("FORWARD-LISTEN-FAILED " + ec.message());
    req.Reply(false);
    return;
  }
  auto fwd = std::make_shared<Forward>();
  fwd->bind_addr = parsed->BindAddr;
  fwd->requested_port = parsed->BindPort;
  fwd->bound_port = acceptor->local_endpoint().port();
  fwd->acceptor = acceptor;
  forwards.push_back(fwd);
  ssh::TcpipForwardResponse resp{fwd->bound_port};
  req.Reply(true, ssh::wire::EncodeRecord(resp));
  Emit("FORWARD-LISTEN " + std::to_string(fwd->bound_port) + " bind=" + OneLine(fwd->bind_addr));
  asio::co_spawn(executor, acceptForwardedConnections(conn, fwd),
                 conntool::ReportEscape(kTool, "acceptForwardedConnections"));
}

void cancelForward(ssh::GlobalRequest& req, ForwardList& forwards) {
  auto parsed = ssh::wire::DecodeRecord<ssh::TcpipForwardRequest>(req.Data());
  if (!parsed) {
    req.Reply(false);
    return;
  }
  Emit("FORWARD-CANCEL bind=" + OneLine(parsed->BindAddr) +
       " port=" + std::to_string(parsed->BindPort));
  auto it = std::ranges::find_if(forwards, [&](const std::shared_ptr<Forward>& f) {
    return f->bind_addr == parsed->BindAddr &&
           (f->bound_port == parsed->BindPort || f->requested_port == parsed->BindPort);
  });
  if (it == forwards.end()) {
    req.Reply(false);
    return;
  }
  asio::error_code ignored;
  (*it)->acceptor->close(ignored);
  forwards.erase(it);
  req.Reply(true);
}

asio::awaitable<void> handleGlobalRequests(std::shared_ptr<ssh::Connection> conn,
                                           std::string remote) {
  ForwardList forwards;
  while (auto req = co_await conn->NextGlobalRequest()) {
    if (req->Name() == "tcpip-forward") {
      startForward(conn, *req, forwards);
    } else if (req->Name() == "cancel-tcpip-forward") {
      cancelForward(*req, forwards);
    } else {
      req->Reply(false);
    }
  }
  // The connection has ended: no listener outlives it.
  for (auto& f : forwards) {
    asio::error_code ignored;
    f->acceptor->close(ignored);
  }
  Emit("CLOSED from=" + remote + " kex=" + std::to_string(conn->GetTransport().KexCount()) + ": " +
       OneLine(conn->EndReason().Message()));
}

asio::awaitable<void> handleConn(asio::ip::tcp::socket socket,
                                 std::shared_ptr<const ssh::ServerConfig> config) {
  std::string remote;
  std::shared_ptr<ssh::ServerConn> server_conn =
      co_await testtool::Handshake(std::move(socket), config, &remote);
  if (!server_conn) co_return;
  Emit("AUTH-OK user=" + OneLine(server_conn->User()) + " from=" + server_conn->RemoteAddr());
  ssh::ConnectionConfig cfg = ssh::ServerConn::ServerConnectionDefaults();
  // No channel type is served to the client: opens are refused with
  // reason 3 by the library instead of piling up in a queue.
  cfg.queue_channels = false;
  auto conn = server_conn->StartConnection(cfg);
  co_await handleGlobalRequests(conn, remote);
}

}  // namespace

int main(int argc, char** argv) {
  Options opts = parseArgs(argc, argv);
  conntool::StartRelayLoops();

  auto config = testtool::ServerKeysConfig(kTool, opts.host_keys, opts.authorized_keys);
  config->auth_timeout = std::chrono::seconds(30);
  if (opts.rekey_bytes != 0) config->limits.rekey_bytes = opts.rekey_bytes;

  asio::io_context ioc(kThreads);
  asio::ip::tcp::acceptor acceptor(ioc);
  testtool::Listen(kTool, acceptor, opts.listen);
  std::shared_ptr<const ssh::ServerConfig> shared = config;
  asio::co_spawn(ioc, testtool::AcceptLoop(kTool, acceptor, ioc, handleConn, shared),
                 conntool::ReportEscape(kTool, "acceptLoop"));
  testtool::RunUntilSignal(ioc, kThreads);
  return 0;
}
