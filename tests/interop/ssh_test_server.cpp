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
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "base/bytes.h"
#include "base/error.h"
#include "ssh/keys/authorized_keys.h"
#include "ssh/keys/signer.h"
#include "ssh/server.h"
#include "ssh/transport/transport.h"

namespace {

constexpr int kThreads = 4;

std::mutex out_mu;

// Writes one line to standard output and flushes it; the drivers wait on
// these lines, so none may sit in a buffer.
void emit(const std::string& line) {
  std::lock_guard<std::mutex> lock(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "ssh_test_server: %s\n", message.c_str());
  std::exit(2);
}

// Peer-controlled text ends up in our lines: keep each report on one line.
std::string oneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) comma = s.size();
    if (comma > start) out.emplace_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

asio::ip::tcp::endpoint parseListen(const std::string& addr) {
  std::string host;
  std::string port;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      die("bad --listen address " + addr);
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) die("bad --listen address " + addr);
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  asio::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) die("bad --listen host " + host);
  return asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(std::stoi(port)));
}

struct Options {
  std::string listen;
  std::vector<std::string> host_keys;
  std::string authorized_keys;
  ssh::Algorithms algorithms;
  int max_auth_tries = 6;
  int auth_timeout_ms = 20000;
};

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + arg);
      return argv[++i];
    };
    if (arg == "--listen") {
      o.listen = value();
    } else if (arg == "--host-key") {
      o.host_keys.push_back(value());
    } else if (arg == "--authorized-keys") {
      o.authorized_keys = value();
    } else if (arg == "--ciphers") {
      o.algorithms.ciphers = splitList(value());
    } else if (arg == "--kex") {
      o.algorithms.kex = splitList(value());
    } else if (arg == "--macs") {
      o.algorithms.macs = splitList(value());
    } else if (arg == "--max-auth-tries") {
      o.max_auth_tries = std::stoi(value());
    } else if (arg == "--auth-timeout-ms") {
      o.auth_timeout_ms = std::stoi(value());
    } else {
      die("unknown argument " + arg);
    }
  }
  if (o.listen.empty() || o.host_keys.empty() || o.authorized_keys.empty()) {
    die("usage: --listen ADDR --host-key FILE... --authorized-keys FILE");
  }
  return o;
}

// The blobs of every key line of an authorized-keys file.
std::shared_ptr<const std::vector<base::Bytes>> loadAuthorizedKeys(const std::string& path) {
  auto blobs = std::make_shared<std::vector<base::Bytes>>();
  std::istringstream lines(readFile(path));
  std::string line;
  while (std::getline(lines, line)) {
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    auto parsed = ssh::keys::ParseAuthorizedKey(line);
    if (!parsed) die("authorized keys " + path + ": " + parsed.error().Message());
    blobs->push_back(parsed->key->Blob());
  }
  return blobs;
}

asio::awaitable<void> handleConn(asio::ip::tcp::socket socket,
                                 std::shared_ptr<const ssh::ServerConfig> config) {
  std::string remote = "?";
  asio::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (!ec) remote = ssh::EndpointText(ep);

  auto result = co_await ssh::ServerHandshake(std::move(socket), config);
  if (!result) {
    emit("HANDSHAKE-FAILED from=" + remote + ": " + oneLine(result.error().Message()));
    co_return;
  }
  std::shared_ptr<ssh::ServerConn> conn = *result;
  const std::shared_ptr<ssh::Transport>& t = conn->GetTransport();
  const auto& n = t->Negotiated();
  auto key = conn->AuthenticatedKey();
  emit("AUTH-OK user=" + oneLine(conn->User()) + " key=" + (key ? key->Fingerprint() : "-") +
       " from=" + conn->RemoteAddr() + " kex=" + n.kex + " hostkey=" + n.host_key +
       " cipher=" + n.cipher_c2s + " mac=" + (n.mac_c2s.empty() ? "-" : n.mac_c2s) +
       " strict=" + (t->StrictKex() ? "yes" : "no"));

  // Nothing above the transport runs here: drain the peer's packets until
  // it goes away, so the client sees a live connection after its login.
  for (;;) {
    auto packet = co_await t->ReadPacket();
    if (!packet) {
      emit("CLOSED from=" + remote + ": " + oneLine(packet.error().Message()));
      break;
    }
  }
}

asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor& acceptor, asio::io_context& ioc,
                                 std::shared_ptr<const ssh::ServerConfig> config) {
  for (;;) {
    asio::error_code ec;
    asio::ip::tcp::socket socket = co_await acceptor.async_accept(
        asio::make_strand(ioc), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      std::fprintf(stderr, "ssh_test_server: accept: %s\n", ec.message().c_str());
      continue;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor, handleConn(std::move(socket), config), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "ssh_test_server: connection task threw: %s\n", ex.what());
      }
      std::abort();
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opts = parseArgs(argc, argv);

  auto config = std::make_shared<ssh::ServerConfig>();
  for (const auto& path : opts.host_keys) {
    std::string pem = readFile(path);
    auto signer = ssh::keys::ParsePrivateKey(base::AsBytes(pem));
    if (!signer) die("host key " + path + ": " + signer.error().Message());
    config->host_keys.push_back(*signer);
  }
  auto authorized = loadAuthorizedKeys(opts.authorized_keys);
  config->public_key_callback = [authorized](const ssh::ConnMetadata&,
                                             const ssh::keys::PublicKey& key)
      -> base::Expected<void> {
    if (std::ranges::find(*authorized, key.Blob()) != authorized->end()) return {};
    return base::Fail("unknown public key", base::ErrorCode::kAuth);
  };
  config->max_auth_tries = opts.max_auth_tries;
  config->auth_timeout = std::chrono::milliseconds(opts.auth_timeout_ms);
  config->algorithms = opts.algorithms;

  asio::io_context ioc(kThreads);
  asio::ip::tcp::acceptor acceptor(ioc);
  auto endpoint = parseListen(opts.listen);
  asio::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) die("listen on " + opts.listen + ": " + ec.message());
  emit("LISTENING " + std::to_string(acceptor.local_endpoint().port()));

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code& e, int) {
    // Stopping the context drops every pending operation and, with it,
    // every coroutine frame when the context is destroyed.
    if (!e) ioc.stop();
  });

  asio::co_spawn(ioc, acceptLoop(acceptor, ioc, config), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "ssh_test_server: accept loop threw: %s\n", ex.what());
    }
    std::abort();
  });

  std::vector<std::thread> threads;
  for (int i = 1; i < kThreads; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& th : threads) th.join();
  return 0;
}
