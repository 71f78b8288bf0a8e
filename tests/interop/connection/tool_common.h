// Shared pieces of the connection-layer interop tools (ssh_conn_server and
// ssh_conn_client): flushed report lines, argument helpers, key loading and
// the byte relay between an SSH channel and a TCP socket (RFC 4254 sections
// 5.2 and 5.3: data, EOF and CLOSE).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// Asio after the standard headers: it picks its allocation functions from
// a libstdc++ macro that only a standard header defines.
#include "base/asio.h"

#include <asio/experimental/awaitable_operators.hpp>

#include "base/bytes.h"
#include "base/error.h"
#include "ssh/connection/connection.h"
#include "ssh/transport/transport.h"

namespace conntool {

// Large enough that a relay moves gigabytes without a read per packet.
constexpr size_t kRelayBuffer = 256 * 1024;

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

// Bytes moved by one relay, per direction.
struct RelayStats {
  uint64_t to_channel = 0;  // read from TCP, written to the channel
  uint64_t to_tcp = 0;      // read from the channel, written to TCP
};

// TCP to channel: EOF on the socket becomes the channel's EOF; a socket
// error closes the channel; a refused write (channel gone) stops reading.
inline asio::awaitable<void> tcpToChannel(std::shared_ptr<ssh::Channel> ch,
                                          std::shared_ptr<asio::ip::tcp::socket> sock,
                                          std::shared_ptr<RelayStats> stats) {
  std::vector<uint8_t> buf(kRelayBuffer);
  for (;;) {
    auto [ec, n] = co_await sock->async_read_some(asio::buffer(buf), base::kUseTuple);
    if (n > 0) {
      base::ByteView chunk(buf.data(), n);
      auto written = co_await ch->Write(chunk);
      if (!written) co_return;
      stats->to_channel += n;
    }
    if (ec) {
      if (ec == asio::error::eof) {
        (void)ch->CloseWrite();
      } else {
        ch->Close();
      }
      co_return;
    }
  }
}

// Channel to TCP: the channel's EOF (or CLOSE) shuts down the socket's send
// side; a socket error closes the channel.
inline asio::awaitable<void> channelToTcp(std::shared_ptr<ssh::Channel> ch,
                                          std::shared_ptr<asio::ip::tcp::socket> sock,
                                          std::shared_ptr<RelayStats> stats) {
  std::vector<uint8_t> buf(kRelayBuffer);
  for (;;) {
    std::span<uint8_t> into(buf);
    auto n = co_await ch->Read(into);
    if (!n) {
      asio::error_code ignored;
      sock->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      co_return;
    }
    auto [ec, written] =
        co_await asio::async_write(*sock, asio::buffer(buf.data(), *n), base::kUseTuple);
    if (ec) {
      ch->Close();
      co_return;
    }
    stats->to_tcp += written;
  }
}

// Relays both ways until both directions have ended, then closes the
// socket and the channel and waits for the channel's close. Runs on the
// connection's strand, which must also be the socket's executor.
inline asio::awaitable<RelayStats> Relay(std::shared_ptr<ssh::Channel> ch,
                                         asio::ip::tcp::socket socket) {
  using namespace asio::experimental::awaitable_operators;
  auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
  auto stats = std::make_shared<RelayStats>();
  auto both = tcpToChannel(ch, sock, stats) && channelToTcp(ch, sock, stats);
  co_await std::move(both);
  asio::error_code ignored;
  sock->close(ignored);
  ch->Close();
  co_await ch->WaitClosed();
  co_return *stats;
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

}  // namespace conntool
