// The frame of relayed bytes on the wire: SSH_MSG_CHANNEL_DATA and
// SSH_MSG_CHANNEL_EXTENDED_DATA (RFC 4254 section 5.2).
//
// Data path, sending side: relay.cpp reads a socket into a block that
// starts with kChannelDataOffset bytes of room; Channel::SendPacketData
// (channel.cpp) fills that room here with FillChannelDataHeader and hands
// the block to the transport (transport.cpp). Receiving side: the
// connection's dispatcher (connection.cpp) finds the packet's channel and
// parses it here with ParseChannelData; the data stays inside the packet,
// which Channel::onData (channel.cpp) then takes over whole (a small one's
// data is gathered with what is already buffered).
//
// wire::ChannelDataMsg describes the same message as a record that owns
// its data; the data path never builds one, so no byte is copied here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "ssh/wire/codec.h"
#include "ssh/wire/messages.h"

namespace ssh {

using base::Bytes;
using base::ByteView;
using base::Expected;

// The CHANNEL_DATA header: the message type, the recipient channel and
// the data's length.
inline constexpr size_t kChannelDataOffset = 9;

// Fills packet[0, kChannelDataOffset) for the data that follows it.
// packet.size() must be at least kChannelDataOffset.
inline void FillChannelDataHeader(Bytes& packet, uint32_t recipient) {
  packet[0] = wire::kMsgChannelData;
  base::StoreBe32(packet.data() + 1, recipient);
  base::StoreBe32(packet.data() + 5, static_cast<uint32_t>(packet.size() - kChannelDataOffset));
}

// A data message built from data held elsewhere, which is copied once.
inline Bytes EncodeChannelData(uint32_t recipient, ByteView data, bool extended, uint32_t code) {
  wire::Writer w(data.size() + 16);
  w.Byte(extended ? wire::kMsgChannelExtendedData : wire::kMsgChannelData).Uint32(recipient);
  if (extended) w.Uint32(code);
  w.String(data);
  return w.Take();
}

// A received data message, its data a view into the packet.
struct ChannelDataView {
  uint32_t recipient = 0;
  bool extended = false;
  uint32_t code = 0;  // the data type code of extended data
  ByteView data;
};

// Parses a CHANNEL_DATA or CHANNEL_EXTENDED_DATA packet (type byte
// included) in place.
inline Expected<ChannelDataView> ParseChannelData(ByteView packet) {
  ChannelDataView v;
  v.extended = packet[0] == wire::kMsgChannelExtendedData;
  wire::Reader r(packet.subspan(1));
  TRY(v.recipient, r.Uint32("recipient_channel"));
  if (v.extended) {
    TRY(v.code, r.Uint32("data_type_code"));
  }
  TRY(v.data, r.String("data"));
  TRY_VOID(r.Done(v.extended ? "channel extended data" : "channel data"));
  return v;
}

}  // namespace ssh
