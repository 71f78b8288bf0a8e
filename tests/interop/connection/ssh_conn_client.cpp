// ssh_conn_client: the library's client on the connection layer, for the
// interop suites. It dials a server, authenticates with one key and then
// either runs one command (RFC 4254 section 6.5) or serves one remote
// forward (section 7.1), relaying every forwarded channel to a TCP target.
//
// --exec CMD: the command's output (standard output and standard error in
//   arrival order) goes raw to standard output, then standard error gets
//   one line "STATUS: ok" or "STATUS: <error text>"; exit status 0.
// --remote-forward HOST:PORT --target IP:PORT: standard output gets
//   flushed lines
//     LISTENER <forward address>
//     TARGET-FAILED <error text>           (a target that cannot be reached)
//     RELAY-DONE to_channel=<bytes> to_tcp=<bytes> kex=<completed key exchanges>
//     ACCEPT-ENDED: <error text>            (the connection has ended)
//     CONNECTION-ENDED kex=<completed key exchanges>: <why>
//   and the tool exits 0 once the connection has ended; "ERROR: <text>"
//   and exit status 1 when the forward is refused.
// A failed dial prints "ERROR: <text>" and exits 1; usage errors exit 2.
// SIGINT and SIGTERM stop it with status 0.
//
// Usage: ssh_conn_client --addr HOST:PORT --user U --key FILE
//          --known-hosts FILE [--rekey-bytes N[K|M|G]]
//          (--exec CMD | --remote-forward HOST:PORT --target IP:PORT)
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "base/asio.h"
#include "base/bytes.h"
#include "base/error.h"
#include "ssh/client.h"
#include "ssh/connection/connection.h"
#include "ssh/connection/exec.h"
#include "ssh/connection/forward.h"
#include "ssh/hostkeys/known_hosts.h"
#include "ssh/keys/signer.h"
#include "ssh/transport/transport.h"
#include "tests/interop/connection/tool_common.h"

namespace {

constexpr const char* kTool = "ssh_conn_client";
// Generous: the sanitizer build on a small machine is slow, and the suites
// bound their own waits.
constexpr std::chrono::seconds kHandshakeTimeout{30};

using conntool::Emit;
using conntool::OneLine;

struct Options : testtool::ClientLoginOptions {
  uint64_t rekey_bytes = 0;  // zero keeps the library default
  std::string exec;
  bool has_exec = false;
  std::string remote_forward;
  std::string target;
};

[[noreturn]] void die(const std::string& message) { conntool::Die(kTool, message); }

Options parseArgs(int argc, char** argv) {
  Options o;
  testtool::ParseOptions(kTool, argc, argv, [&](const std::string& arg, const auto& value) {
    if (testtool::TakeClientLoginOption(arg, value, &o)) return true;
    if (conntool::TakeRekeyOption(kTool, arg, value, &o.rekey_bytes)) return true;
    if (arg == "--exec") {
      o.exec = value();
      o.has_exec = true;
    } else if (arg == "--remote-forward") {
      o.remote_forward = value();
    } else if (arg == "--target") {
      o.target = value();
    } else {
      return false;
    }
    return true;
  });
  bool forward = !o.remote_forward.empty();
  if (!o.Complete() || o.has_exec == forward || (forward && o.target.empty())) {
    die("usage: --addr HOST:PORT --user U --key FILE --known-hosts FILE [--rekey-bytes N] "
        "(--exec CMD | --remote-forward HOST:PORT --target IP:PORT)");
  }
  return o;
}

asio::ip::tcp::endpoint parseTarget(const std::string& addr) {
  return testtool::ParseEndpoint(kTool, "--target", addr);
}

// One forwarded channel: dial the target on the connection's strand and
// relay both ways.
asio::awaitable<void> forwardToTarget(std::shared_ptr<ssh::Connection> conn,
                                      std::shared_ptr<ssh::Channel> ch,
                                      asio::ip::tcp::endpoint target) {
  asio::ip::tcp::socket socket(conn->GetTransport().get_executor());
  auto [ec] = co_await socket.async_connect(target, base::kUseTuple);
  if (ec) {
    Emit("TARGET-FAILED " + ec.message());
    ch->Close();
    co_return;
  }
  conntool::RelayStats stats = co_await conntool::Relay(ch, std::move(socket));
  Emit("RELAY-DONE to_channel=" + std::to_string(stats.to_channel) + " to_tcp=" +
       std::to_string(stats.to_tcp) + " kex=" + std::to_string(conn->GetTransport().KexCount()));
}

asio::awaitable<int> serveRemoteForward(std::shared_ptr<ssh::Connection> conn,
                                        const Options& opts) {
  auto target = parseTarget(opts.target);
  std::string addr = opts.remote_forward;
  auto listener = co_await ssh::ListenRemote(conn, std::move(addr));
  if (!listener) {
    Emit("ERROR: " + OneLine(listener.error().Message()));
    conn->Close();
    co_return 1;
  }
  Emit("LISTENER " + (*listener)->Addr());
  auto executor = conn->GetTransport().get_executor();
  for (;;) {
    auto ch = co_await (*listener)->Accept();
    if (!ch) {
      Emit("ACCEPT-ENDED: " + OneLine(ch.error().Message()));
      break;
    }
    asio::co_spawn(executor, forwardToTarget(conn, *ch, target),
                   conntool::ReportEscape(kTool, "forwardToTarget"));
  }
  if (conn->IsClosed()) {
    Emit("CONNECTION-ENDED kex=" + std::to_string(conn->GetTransport().KexCount()) + ": " +
         OneLine(conn->EndReason().Message()));
  }
  co_return 0;
}

asio::awaitable<int> runExec(std::shared_ptr<ssh::Connection> conn, const Options& opts) {
  std::string cmd = opts.exec;
  // The suites pass tens of megabytes through on purpose.
  auto result = co_await ssh::RunExec(*conn, std::move(cmd), size_t{1} << 30);
  if (!result) {
    std::fprintf(stderr, "ERROR: %s\n", OneLine(result.error().Message()).c_str());
    conn->Close();
    co_return 1;
  }
  std::fwrite(result->output.data(), 1, result->output.size(), stdout);
  std::fflush(stdout);
  std::string status = result->status ? "ok" : OneLine(result->status.error().Message());
  std::fprintf(stderr, "STATUS: %s\n", status.c_str());
  std::fflush(stderr);
  conn->Close();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts = parseArgs(argc, argv);
  conntool::StartRelayLoops();

  ssh::ClientConfig config;
  config.user = opts.user;
  config.signers.push_back(testtool::LoadSigner(kTool, "key", opts.key));
  config.host_key_callback = ssh::hostkeys::KnownHostsCallback(opts.known_hosts);
  config.handshake_timeout = kHandshakeTimeout;
  if (opts.rekey_bytes != 0) config.limits.rekey_bytes = opts.rekey_bytes;

  int status = 1;
  asio::io_context ioc(1);
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code& e, int) {
    if (e) return;
    status = 0;
    ioc.stop();
  });

  // Dial runs the connection on the calling coroutine's executor: a strand.
  asio::co_spawn(
      asio::make_strand(ioc),
      [&]() -> asio::awaitable<void> {
        std::string addr = opts.addr;
        auto client = co_await ssh::Dial(std::move(addr), std::move(config));
        if (!client) {
          std::fprintf(stderr, "ERROR: %s\n", OneLine(client.error().Message()).c_str());
          Emit("ERROR: " + OneLine(client.error().Message()));
          ioc.stop();
          co_return;
        }
        std::shared_ptr<ssh::ClientConn> client_conn = *client;
        auto conn = client_conn->StartConnection();
        if (opts.has_exec) {
          status = co_await runExec(conn, opts);
        } else {
          status = co_await serveRemoteForward(conn, opts);
        }
        signals.cancel();
        ioc.stop();
      },
      conntool::ReportEscape(kTool, "client"));
  ioc.run();
  return status;
}
