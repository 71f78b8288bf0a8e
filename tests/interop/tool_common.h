// Shared pieces of the interop tools (ssh_test_server, ssh_test_client,
// ssh_conn_server, ssh_conn_client): flushed report lines, usage errors,
// argument helpers, key loading (OpenSSH private keys and authorized-keys
// files, RFC 4253 section 6.6 key blobs), the listening socket and the
// accept loop of the servers, and the run of an io_context until SIGINT or
// SIGTERM.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Asio after the standard headers: it picks its allocation functions from
// a libstdc++ macro that only a standard header defines.
#include "base/asio.h"

#include "base/bytes.h"
#include "base/error.h"
#include "ssh/keys/authorized_keys.h"
#include "ssh/keys/signer.h"
#include "ssh/server.h"
#include "ssh/transport/algorithms.h"

namespace testtool {

inline std::mutex& outMutex() {
  static std::mutex mu;
  return mu;
}

// Writes one line to standard output and flushes it; the drivers wait on
// these lines, so none may sit in a buffer.
inline void Emit(const std::string& line) {
  std::lock_guard<std::mutex> lock(outMutex());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A usage or set-up error: "<tool>: <message>" on standard error, exit 2.
[[noreturn]] inline void Die(const char* tool, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", tool, message.c_str());
  std::exit(2);
}

// Peer-controlled text ends up in our lines: keep each report on one line.
inline std::string OneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

// Reads a whole file into out; false when it cannot be read.
inline bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

// The whole file, or a usage error when it cannot be read.
inline std::string ReadFileOrDie(const char* tool, const std::string& path) {
  std::string text;
  if (!ReadFile(path, &text)) Die(tool, "cannot read " + path);
  return text;
}

// "a,b,c" as its non-empty items.
inline std::vector<std::string> SplitList(std::string_view s) {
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

// "123", "64K", "64M", "1G" (binary multiples); returns false on junk.
inline bool ParseSize(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  uint64_t mult = 1;
  char last = s.back();
  if (last == 'K' || last == 'k') mult = uint64_t{1} << 10;
  if (last == 'M' || last == 'm') mult = uint64_t{1} << 20;
  if (last == 'G' || last == 'g') mult = uint64_t{1} << 30;
  if (mult != 1) s.remove_suffix(1);
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v * mult;
  return true;
}

// The value of the flag being parsed; a usage error when none follows.
using OptionValue = std::function<std::string()>;

// Walks the "--flag value" arguments of argv: take(arg, value) handles one
// flag, calling value() for its value, and returns false for a flag it does
// not know, which is a usage error.
template <typename Take>
void ParseOptions(const char* tool, int argc, char** argv, Take take) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    OptionValue value = [&]() -> std::string {
      if (i + 1 >= argc) Die(tool, "missing value for " + arg);
      return argv[++i];
    };
    if (!take(arg, value)) Die(tool, "unknown argument " + arg);
  }
}

// What every server tool is told: where to listen and which keys to use.
struct ServerKeyOptions {
  std::string listen;
  std::vector<std::string> host_keys;
  std::string authorized_keys;
};

// Takes --listen, --host-key (repeatable) and --authorized-keys; false
// for any other flag.
inline bool TakeServerKeyOption(const std::string& arg, const OptionValue& value,
                                ServerKeyOptions* o) {
  if (arg == "--listen") {
    o->listen = value();
  } else if (arg == "--host-key") {
    o->host_keys.push_back(value());
  } else if (arg == "--authorized-keys") {
    o->authorized_keys = value();
  } else {
    return false;
  }
  return true;
}

// What every client tool is told: the server, the user and its key, and
// the known-hosts file that vouches for the server.
struct ClientLoginOptions {
  std::string addr;
  std::string user;
  std::string key;
  std::string known_hosts;

  bool Complete() const {
    return !addr.empty() && !user.empty() && !key.empty() && !known_hosts.empty();
  }
};

// Takes --addr, --user, --key and --known-hosts; false for any other flag.
inline bool TakeClientLoginOption(const std::string& arg, const OptionValue& value,
                                  ClientLoginOptions* o) {
  if (arg == "--addr") {
    o->addr = value();
  } else if (arg == "--user") {
    o->user = value();
  } else if (arg == "--key") {
    o->key = value();
  } else if (arg == "--known-hosts") {
    o->known_hosts = value();
  } else {
    return false;
  }
  return true;
}

// Takes --ciphers, --kex and --macs (comma-separated lists); false for any
// other flag.
inline bool TakeAlgorithmOption(const std::string& arg, const OptionValue& value,
                                ssh::Algorithms* a) {
  if (arg == "--ciphers") {
    a->ciphers = SplitList(value());
  } else if (arg == "--kex") {
    a->kex = SplitList(value());
  } else if (arg == "--macs") {
    a->macs = SplitList(value());
  } else {
    return false;
  }
  return true;
}

// "IP:PORT" or "[IPv6]:PORT" given to option flag; a usage error otherwise.
inline asio::ip::tcp::endpoint ParseEndpoint(const char* tool, const std::string& flag,
                                             const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) Die(tool, "bad " + flag + " address " + addr);
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  asio::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) Die(tool, "bad " + flag + " host " + host);
  return asio::ip::tcp::endpoint(ip,
                                 static_cast<unsigned short>(std::stoi(addr.substr(colon + 1))));
}

// The unencrypted OpenSSH private key in path; what names it in errors.
inline std::shared_ptr<ssh::keys::Signer> LoadSigner(const char* tool, const std::string& what,
                                                     const std::string& path) {
  std::string pem = ReadFileOrDie(tool, path);
  auto signer = ssh::keys::ParsePrivateKey(base::AsBytes(pem));
  if (!signer) Die(tool, what + " " + path + ": " + signer.error().Message());
  return *signer;
}

// The key blobs of every key line of an authorized-keys file.
inline std::shared_ptr<const std::vector<base::Bytes>> LoadAuthorizedKeys(
    const char* tool, const std::string& path) {
  auto blobs = std::make_shared<std::vector<base::Bytes>>();
  std::istringstream lines(ReadFileOrDie(tool, path));
  std::string line;
  while (std::getline(lines, line)) {
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    auto parsed = ssh::keys::ParseAuthorizedKey(line);
    if (!parsed) Die(tool, "authorized keys " + path + ": " + parsed.error().Message());
    blobs->push_back(parsed->key->Blob());
  }
  return blobs;
}

// A server config holding the host keys of host_key_paths and accepting
// exactly the keys listed in the authorized-keys file.
inline std::shared_ptr<ssh::ServerConfig> ServerKeysConfig(
    const char* tool, const std::vector<std::string>& host_key_paths,
    const std::string& authorized_keys_path) {
  auto config = std::make_shared<ssh::ServerConfig>();
  for (const auto& path : host_key_paths) {
    config->host_keys.push_back(LoadSigner(tool, "host key", path));
  }
  auto authorized = LoadAuthorizedKeys(tool, authorized_keys_path);
  config->public_key_callback = [authorized](
                                    const ssh::ConnMetadata&,
                                    const ssh::keys::PublicKey& key) -> base::Expected<ssh::Permissions> {
    if (std::ranges::find(*authorized, key.Blob()) != authorized->end()) return {};
    return base::Fail("unknown public key", base::ErrorCode::kAuth);
  };
  return config;
}

// The completion handler of every spawned task: what escapes is a bug.
inline auto ReportEscape(const char* tool, const char* task) {
  return [tool, task](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "%s: %s threw: %s\n", tool, task, ex.what());
    }
    std::abort();
  };
}

// Opens, binds and listens on listen (an address for ParseEndpoint), then
// reports "LISTENING <port>"; a usage error when any step fails.
inline void Listen(const char* tool, asio::ip::tcp::acceptor& acceptor,
                   const std::string& listen) {
  auto endpoint = ParseEndpoint(tool, "--listen", listen);
  asio::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) Die(tool, "listen on " + listen + ": " + ec.message());
  Emit("LISTENING " + std::to_string(acceptor.local_endpoint().port()));
}

// Runs the server handshake on socket. remote gets the peer's address as
// text; a failed handshake is reported as "HANDSHAKE-FAILED from=<remote>:
// <error text>" and yields null.
inline asio::awaitable<std::shared_ptr<ssh::ServerConn>> Handshake(
    asio::ip::tcp::socket socket, std::shared_ptr<const ssh::ServerConfig> config,
    std::string* remote) {
  *remote = "?";
  asio::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (!ec) *remote = ssh::EndpointText(ep);
  auto result = co_await ssh::ServerHandshake(std::move(socket), config);
  if (!result) {
    Emit("HANDSHAKE-FAILED from=" + *remote + ": " + OneLine(result.error().Message()));
    co_return nullptr;
  }
  co_return *result;
}

// Accepts connections until the acceptor is closed or the context stops;
// each socket gets a strand of its own and runs handle(socket, config) on it.
template <typename Handler, typename Config>
asio::awaitable<void> AcceptLoop(const char* tool, asio::ip::tcp::acceptor& acceptor,
                                 asio::io_context& ioc, Handler handle, Config config) {
  for (;;) {
    auto strand = asio::make_strand(ioc);
    auto [ec, socket] = co_await acceptor.async_accept(strand, base::kUseTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      std::fprintf(stderr, "%s: accept: %s\n", tool, ec.message().c_str());
      continue;
    }
    asio::co_spawn(strand, handle(std::move(socket), config), ReportEscape(tool, "handleConn"));
  }
}

// Runs ioc on threads threads until SIGINT or SIGTERM. Stopping the context
// drops every pending operation and, with it, every coroutine frame when
// the context is destroyed; the process then exits 0, so a sanitizer build
// reports leaks at exit.
inline void RunUntilSignal(asio::io_context& ioc, int threads) {
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code& e, int) {
    if (!e) ioc.stop();
  });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& th : pool) th.join();
}

}  // namespace testtool
