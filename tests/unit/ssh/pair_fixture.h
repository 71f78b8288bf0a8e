// Test fixture: one server handshake and one client handshake against each
// other, over an in-memory stream pair or loopback TCP, with generated keys.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <tuple>
#include <thread>

#include "base/asio.h"
#include "ssh/client.h"
#include "ssh/server.h"
#include "tests/unit/ssh/stream_fixture.h"

namespace ssh::test {

using ssh::keys::KeyKind;

inline std::shared_ptr<ssh::keys::Signer> Key(KeyKind kind) {
  auto k = ssh::keys::GenerateKey(kind);
  EXPECT_TRUE(k) << k.error().Message();
  return *k;
}

struct PairResult {
  base::Expected<std::shared_ptr<ssh::ServerConn>> server = base::Fail("not run");
  base::Expected<std::shared_ptr<ssh::ClientConn>> client = base::Fail("not run");
};

// The next channel the peer opens, accepted; nullptr when the connection
// ends first or accepting fails.
inline asio::awaitable<std::shared_ptr<ssh::Channel>> AcceptFirst(ssh::Connection& conn) {
  auto nc = co_await conn.AcceptChannel();
  if (!nc) co_return nullptr;
  auto ch = nc->Accept();
  co_return ch ? *ch : nullptr;
}

// What the two sides talk over: an in-memory pair of streams (the default:
// no sockets, the same transport code), or loopback TCP with a real Dial,
// for tests that want the kernel's sockets in the path.
enum class Link { kMemory, kLoopback };

// The dialled address the client reports over a memory link.
inline constexpr const char* kMemoryDialAddr = "127.0.0.1:22";

using ServerFn = std::function<asio::awaitable<void>(std::shared_ptr<ssh::ServerConn>)>;
using ClientFn = std::function<asio::awaitable<void>(std::shared_ptr<ssh::ClientConn>)>;

// Runs one server handshake and one client dial against each other, then the
// optional bodies, on a two-thread io_context, bounded in time.
inline PairResult RunPair(std::shared_ptr<ssh::ServerConfig> scfg, ssh::ClientConfig ccfg,
                          ServerFn server_body = nullptr, ClientFn client_body = nullptr,
                          Link link = Link::kMemory) {
  // The context outlives every transport a test keeps.
  static asio::io_context io;
  io.restart();
  PairResult out;
  auto sstrand = asio::make_strand(io);
  auto cstrand = asio::make_strand(io);
  std::optional<asio::ip::tcp::acceptor> acceptor;
  uint16_t port = 0;
  std::unique_ptr<Stream> server_end, client_end;
  if (link == Link::kLoopback) {
    acceptor.emplace(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor->local_endpoint().port();
  } else {
    std::tie(server_end, client_end) = MemoryStreamPair(sstrand, cstrand);
  }
  // The two sides run on two strands (and threads): the last one to finish
  // closes both transports, each on its own strand.
  std::atomic<int> done{0};
  auto gstrand = asio::make_strand(io);
  asio::steady_timer guard(gstrand, std::chrono::seconds(60));
  guard.async_wait([&](const asio::error_code& ec) {
    if (!ec) io.stop();
  });
  auto finish = [&] {
    if (done.fetch_add(1) + 1 < 2) return;
    asio::post(gstrand, [&] { guard.cancel(); });
    if (out.server) {
      auto t = (*out.server)->TransportPtr();
      asio::post(t->get_executor(), [t] { t->Close(); });
    }
    if (out.client) {
      auto t = (*out.client)->TransportPtr();
      asio::post(t->get_executor(), [t] { t->Close(); });
    }
  };
  asio::co_spawn(
      sstrand,
      [&]() -> asio::awaitable<void> {
        if (link == Link::kMemory) {
          out.server = co_await ssh::ServerHandshake(std::move(server_end), scfg);
        } else {
          auto [ec, sock] = co_await acceptor->async_accept(sstrand, base::kUseTuple);
          if (ec) {
            finish();
            co_return;
          }
          out.server = co_await ssh::ServerHandshake(std::move(sock), scfg);
        }
        if (out.server && server_body) co_await server_body(*out.server);
        finish();
      },
      asio::detached);
  asio::co_spawn(
      cstrand,
      [&]() -> asio::awaitable<void> {
        if (link == Link::kMemory)
          out.client = co_await ssh::ClientHandshake(std::move(client_end), kMemoryDialAddr, ccfg);
        else
          out.client = co_await ssh::Dial("127.0.0.1:" + std::to_string(port), ccfg);
        if (out.client && client_body) co_await client_body(*out.client);
        finish();
      },
      asio::detached);
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  return out;
}

// RunPair over loopback TCP.
inline PairResult RunPairOverLoopback(std::shared_ptr<ssh::ServerConfig> scfg, ssh::ClientConfig ccfg,
                                      ServerFn server_body = nullptr, ClientFn client_body = nullptr) {
  return RunPair(std::move(scfg), std::move(ccfg), std::move(server_body), std::move(client_body), Link::kLoopback);
}

struct Fixture {
  std::shared_ptr<ssh::keys::Signer> host = Key(KeyKind::kEd25519);
  std::shared_ptr<ssh::keys::Signer> user = Key(KeyKind::kEd25519);

  std::shared_ptr<ssh::ServerConfig> Server() {
    auto cfg = std::make_shared<ssh::ServerConfig>();
    cfg->host_keys = {host};
    auto allowed = user->Public()->Blob();
    cfg->public_key_callback = [allowed](const ssh::ConnMetadata&,
                                         const ssh::keys::PublicKey& k) -> base::Expected<ssh::Permissions> {
      if (k.Blob() == allowed) return {};
      return base::Fail("unknown public key");
    };
    return cfg;
  }
  ssh::ClientConfig Client() {
    ssh::ClientConfig c;
    c.user = "tunnel";
    c.signers = {user};
    auto host_blob = host->Public()->Blob();
    c.host_key_callback = [host_blob](std::string_view, const ssh::keys::PublicKey& k) -> base::Expected<void> {
      if (k.Blob() == host_blob) return {};
      return base::Fail("knownhosts: key is unknown", base::ErrorCode::kHostKeyUnknown);
    };
    return c;
  }
};

}  // namespace ssh::test
