// Shared pieces of the connection-layer interop tools (ssh_conn_server and
// ssh_conn_client), on top of those of every interop tool
// (tests/interop/tool_common.h): the byte relay between an SSH channel and
// a TCP socket (RFC 4254 sections 5.2 and 5.3: data, EOF and CLOSE).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Asio after the standard headers: it picks its allocation functions from
// a libstdc++ macro that only a standard header defines.
#include "base/asio.h"

#include <asio/experimental/awaitable_operators.hpp>

#include "base/bytes.h"
#include "base/error.h"
#include "ssh/connection/connection.h"
#include "ssh/transport/transport.h"
#include "tests/interop/tool_common.h"

namespace conntool {

using testtool::Die;
using testtool::Emit;
using testtool::OneLine;
using testtool::ParseSize;
using testtool::ReadFile;
using testtool::ReportEscape;

// Takes --rekey-bytes N[K|M|G] (a positive size) into rekey_bytes; false
// for any other flag.
inline bool TakeRekeyOption(const char* tool, const std::string& arg,
                            const testtool::OptionValue& value, uint64_t* rekey_bytes) {
  if (arg != "--rekey-bytes") return false;
  std::string v = value();
  if (!ParseSize(v, rekey_bytes) || *rekey_bytes == 0) Die(tool, "bad --rekey-bytes " + v);
  return true;
}

// Large enough that a relay moves gigabytes without a read per packet.
constexpr size_t kRelayBuffer = 256 * 1024;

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

}  // namespace conntool
