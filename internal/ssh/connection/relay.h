// The two copy directions between a TCP socket and a channel, shared by
// every relay; what happens when one direction ends is the caller's.
//
// The first and the last step of the data path. A visitor's bytes, from
// the socket the server accepted (server/forwarder.cpp), are read by
// CopySocketToChannel into a block with room for the data header
// (channel_data.h) and handed to the channel (channel.cpp). On the client
// the channel's received packets are written to the local service's
// socket (dialled in client/tunnel.cpp) by CopyChannelToSocket.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/asio.h"
#include "ssh/connection/connection.h"

namespace ssh {

// Where a relay adds up the bytes it moves, one relaxed addition per read
// or write; either may be null. The cells must outlive the relay.
struct RelayCounters {
  std::atomic<uint64_t>* socket_to_channel = nullptr;
  std::atomic<uint64_t>* channel_to_socket = nullptr;
};

// Copies from the socket into the channel until the socket ends or fails,
// or a channel write fails. Returns false when the socket failed (an error
// other than the end of its stream). Adds each read's bytes to *moved.
asio::awaitable<bool> CopySocketToChannel(asio::ip::tcp::socket& from, Channel& to,
                                          std::atomic<uint64_t>* moved = nullptr);
// Copies from the channel into the socket until the channel's stream ends
// or a socket write fails. Returns false when the socket write failed.
// Adds each write's bytes to *moved.
asio::awaitable<bool> CopyChannelToSocket(Channel& from, asio::ip::tcp::socket& to,
                                          std::atomic<uint64_t>* moved = nullptr);

// Loops a relay's busy direction may move to. pick gives the next one (an
// empty executor for none); a direction moves once move_after blocks in a
// row were full (socket reads that filled their packet, gathered writes of
// 64 KiB or more), so that short exchanges never pay for the hops between
// threads. With move_after 0 both directions move at once.
struct RelaySpread {
  asio::any_io_executor (*pick)() = nullptr;
  int move_after = 8;
};

// Relays between sock and ch, one task per direction, until both
// directions have ended; then closes both. The end of either side's data
// is passed on as it comes (EOF on the channel, a shutdown of the socket's
// sending side). A failed socket ends both at once: the other direction
// may be waiting for the peer's window or data that never comes. Nothing
// else is held while the relay runs: an idle relay is one record, a wait
// for the socket's readability and a link in the channel's list of
// readers, with no task, block or timer. Runs on the socket's executor,
// which must be the channel's; takes the socket out of sock. A
// direction that moved to another loop reads or writes a duplicate of the
// socket's descriptor there; the channel is touched on its own executor
// only.
void StartRelay(std::shared_ptr<asio::ip::tcp::socket> sock, std::shared_ptr<Channel> ch, RelayCounters counters = {},
                RelaySpread spread = {});

}  // namespace ssh
