// The two copy directions between a TCP socket and a channel, shared by
// every relay; what happens when one direction ends is the caller's.
#pragma once

#include "base/asio.h"
#include "ssh/connection/connection.h"

namespace ssh {

// Copies from the socket into the channel until the socket ends or fails,
// or a channel write fails.
asio::awaitable<void> CopySocketToChannel(asio::ip::tcp::socket& from, Channel& to);
// Copies from the channel into the socket until the channel's stream ends
// or a socket write fails.
asio::awaitable<void> CopyChannelToSocket(Channel& from, asio::ip::tcp::socket& to);

}  // namespace ssh
