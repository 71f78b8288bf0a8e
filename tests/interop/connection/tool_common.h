// Shared pieces of the connection-layer interop tools (ssh_conn_server and
// ssh_conn_client), on top of those of every interop tool
// (tests/interop/tool_common.h): the byte relay between an SSH channel and
// a TCP socket (RFC 4254 sections 5.2 and 5.3: data, EOF and CLOSE), which
// is the library's own (ssh::StartRelay), so that every run against
// OpenSSH and paramiko goes through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

// Asio after the standard headers: it picks its allocation functions from
// a libstdc++ macro that only a standard header defines.
#include "base/asio.h"

#include "base/async_event.h"
#include "base/bytes.h"
#include "base/env.h"
#include "base/error.h"
#include "base/io_pool.h"
#include "ssh/connection/connection.h"
#include "ssh/connection/relay.h"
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

// Bytes moved by one relay, per direction.
struct RelayStats {
  uint64_t to_channel = 0;  // read from TCP, written to the channel
  uint64_t to_tcp = 0;      // read from the channel, written to TCP
};

// Starts the loops relays may move their busy directions to, as the
// programs do: RELAY_LOOPS from the environment, none by default.
inline void StartRelayLoops() { base::RelayLoops::StartFromSetting(base::envOr("RELAY_LOOPS", "0")); }

// Relays both ways with the library's relay (the one the programs use)
// until it has ended, and returns what it moved. The end of either side's
// data is passed on as it comes; a failed socket ends both. The relay has
// ended once it lets go of the channel it was given: that reference's
// deleter tells this coroutine, so the counts are final (the channel's
// close alone may come while received data is still being written out).
// Runs on the connection's strand, which must also be the socket's
// executor.
inline asio::awaitable<RelayStats> Relay(std::shared_ptr<ssh::Channel> ch, asio::ip::tcp::socket socket) {
  struct State {
    explicit State(asio::any_io_executor ex) : ended(ex) {}
    std::atomic<uint64_t> to_channel{0};
    std::atomic<uint64_t> to_tcp{0};
    base::AsyncEvent ended;
    bool done = false;
  };
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(ex);
  std::shared_ptr<ssh::Channel> relayed(ch.get(), [keep = ch, state, ex](ssh::Channel*) {
    asio::post(ex, [state] {
      state->done = true;
      state->ended.Notify();
    });
  });
  ssh::StartRelay(std::make_shared<asio::ip::tcp::socket>(std::move(socket)), std::move(relayed),
                  {&state->to_channel, &state->to_tcp}, {&base::RelayLoops::Next});
  while (!state->done) co_await state->ended.Wait();
  co_await ch->WaitClosed();
  co_return RelayStats{state->to_channel.load(), state->to_tcp.load()};
}

}  // namespace conntool
