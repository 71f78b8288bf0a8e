// The frame of relayed bytes on the wire: SSH_MSG_CHANNEL_DATA (RFC 4254
// section 5.2), encoded in place in front of data already in its block.
//
// Data path, sending side: relay.cpp reads a socket into a block that
// starts with kChannelDataOffset bytes of room; Channel::SendPacketData
// (channel.cpp) fills that room here with FillChannelDataHeader and hands
// the block to the transport (transport.cpp). Receiving side: the
// connection's dispatcher (connection.cpp) finds the packet's channel and
// decodes wire::ChannelDataMsg, whose data is a view into the packet,
// which Channel::onData (channel.cpp) then takes over whole (a small one's
// data is gathered with what is already buffered).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "ssh/wire/messages.h"

namespace ssh {

// The CHANNEL_DATA header: the message type, recipient_channel and the
// data's length.
inline constexpr size_t kChannelDataOffset = 9;

// Fills packet[0, kChannelDataOffset) for the data that follows it.
// packet.size() must be at least kChannelDataOffset.
inline void FillChannelDataHeader(base::Bytes& packet, uint32_t recipient_channel) {
  wire::EncodeInPlace(wire::ChannelDataMsg{recipient_channel, base::ByteView(packet).subspan(kChannelDataOffset)},
                      packet);
}

}  // namespace ssh
