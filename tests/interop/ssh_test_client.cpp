// ssh_test_client: dials an SSH server with the library's client handshake,
// for the interop suites. Prints "AUTH-OK ..." and exits 0 once the host
// key is verified and the key (or certificate) authenticated; otherwise
// prints the error text on one line and exits 1. Usage errors exit 2.
//
// Usage: ssh_test_client --addr HOST:PORT --user U --key FILE
//          --known-hosts FILE [--cert FILE] [--ciphers a,b] [--kex a,b]
//          [--macs a,b]
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "base/asio.h"
#include "base/error.h"
#include "ssh/client.h"
#include "ssh/hostkeys/known_hosts.h"
#include "ssh/keys/authorized_keys.h"
#include "ssh/keys/signer.h"
#include "ssh/transport/transport.h"
#include "tests/interop/tool_common.h"

namespace {

constexpr const char* kTool = "ssh_test_client";
// Generous: the sanitizer build on a small machine is slow, and the suites
// bound their own waits.
constexpr std::chrono::seconds kHandshakeTimeout{30};

using testtool::OneLine;
using testtool::SplitList;

[[noreturn]] void die(const std::string& message) { testtool::Die(kTool, message); }

// The first line of text that is neither blank nor a comment.
std::string firstKeyLine(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t first = line.find_first_not_of(" \t\r");
    if (first != std::string::npos && line[first] != '#') return line;
  }
  return "";
}

struct Options : testtool::ClientLoginOptions {
  std::string cert;
  ssh::Algorithms algorithms;
};

Options parseArgs(int argc, char** argv) {
  Options o;
  testtool::ParseOptions(kTool, argc, argv, [&](const std::string& arg, const auto& value) {
    if (testtool::TakeClientLoginOption(arg, value, &o)) return true;
    if (testtool::TakeAlgorithmOption(arg, value, &o.algorithms)) return true;
    if (arg != "--cert") return false;
    o.cert = value();
    return true;
  });
  if (!o.Complete()) {
    die("usage: --addr HOST:PORT --user U --key FILE --known-hosts FILE [--cert FILE]");
  }
  return o;
}

std::shared_ptr<ssh::keys::Signer> loadSigner(const Options& o) {
  auto signer = testtool::LoadSigner(kTool, "key", o.key);
  if (o.cert.empty()) return signer;
  auto cert =
      ssh::keys::ParseAuthorizedKey(firstKeyLine(testtool::ReadFileOrDie(kTool, o.cert)));
  if (!cert) die("certificate " + o.cert + ": " + cert.error().Message());
  auto cert_signer = ssh::keys::NewCertSigner(cert->key, signer);
  if (!cert_signer) die("certificate " + o.cert + ": " + cert_signer.error().Message());
  return *cert_signer;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts = parseArgs(argc, argv);

  ssh::ClientConfig config;
  config.user = opts.user;
  config.signers.push_back(loadSigner(opts));
  config.host_key_callback = ssh::hostkeys::KnownHostsCallback(opts.known_hosts);
  config.algorithms = opts.algorithms;
  config.handshake_timeout = kHandshakeTimeout;

  asio::io_context ioc;
  int status = 1;
  // Dial runs the connection on the calling coroutine's executor: a strand.
  asio::co_spawn(
      asio::make_strand(ioc),
      [&]() -> asio::awaitable<void> {
        auto conn = co_await ssh::Dial(opts.addr, std::move(config));
        if (!conn) {
          std::printf("%s\n", OneLine(conn.error().Message()).c_str());
          std::fflush(stdout);
          co_return;
        }
        const auto& t = (*conn)->TransportPtr();
        const auto& n = t->Negotiated();
        std::printf("AUTH-OK kex=%s hostkey=%s cipher=%s mac=%s strict=%s\n", n.kex.c_str(),
                    n.host_key.c_str(), n.cipher_c2s.c_str(),
                    n.mac_c2s.empty() ? "-" : n.mac_c2s.c_str(), t->StrictKex() ? "yes" : "no");
        std::fflush(stdout);
        status = 0;
        t->Close();
      },
      [&](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          std::printf("exception: %s\n", ex.what());
        }
        status = 1;
      });
  // Once the connection is closed nothing may keep the context busy; work
  // left over past the handshake bound is a hang in the library.
  ioc.run_for(kHandshakeTimeout + std::chrono::seconds(10));
  if (!ioc.stopped()) {
    std::fprintf(stderr, "ssh_test_client: work still pending after close\n");
    return 3;
  }
  return status;
}
