// The data messages framed and decoded in place: a header filled into a
// block's room gives the bytes wire::ChannelDataMsg encodes to, and a
// decoded packet's data is a view into the packet itself.
#include <gtest/gtest.h>

#include "ssh/connection/channel_data.h"
#include "ssh/wire/messages.h"

namespace {

using base::Bytes;
using base::ByteView;
using ssh::kChannelDataOffset;

// Compares the in-place handling of channel data with the general encoder and decoder of the wire
// records. Pattern makes repeatable data; one test fills a header in front of it and expects the
// encoder's exact bytes, another decodes encoded packets and checks that the data view points into
// them, and the last cuts or lengthens valid packets, which must then be refused.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

TEST(ChannelDataTest, FilledHeaderMatchesTheEncodedRecord) {
  // The sizes cover no data at all and lengths that need one, two and three bytes: 70000 is
  // 0x11170, so a length cut to 16 bits would show.
  for (size_t n : {size_t{0}, size_t{1}, size_t{300}, size_t{70000}}) {
    SCOPED_TRACE(n);
    Bytes data = Pattern(n);
    // Filling with 0xee makes any header byte that was not written differ from the encoded record.
    Bytes block(kChannelDataOffset + n, 0xee);
    std::copy(data.begin(), data.end(), block.begin() + kChannelDataOffset);
    // No length is passed, so it has to come from the block's size less the offset. The four
    // different bytes in the channel number expose a wrong byte order.
    ssh::FillChannelDataHeader(block, 0x01020304);
    EXPECT_EQ(block, ssh::wire::Encode(ssh::wire::ChannelDataMsg{0x01020304, data}));
  }
}

TEST(ChannelDataTest, ParsesInPlace) {
  Bytes data = Pattern(1000);
  struct Case {
    const char* name;
    Bytes packet;
    bool extended;
    uint32_t code;
  } cases[] = {
      {"data", ssh::wire::Encode(ssh::wire::ChannelDataMsg{7, data}), false, 0},
      {"extended", ssh::wire::Encode(ssh::wire::ChannelExtendedDataMsg{7, 1, data}), true, 1},
      {"empty", ssh::wire::Encode(ssh::wire::ChannelDataMsg{7, {}}), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t recipient = 0, code = 0;
    // Outlives the decoded record m, which is fine because the bytes belong to the packet in
    // cases.
    ByteView got;
    if (c.extended) {
      auto m = ssh::wire::Decode<ssh::wire::ChannelExtendedDataMsg>(c.packet);
      ASSERT_TRUE(m) << m.error().Message();
      recipient = m->recipient_channel;
      code = m->data_type_code;
      got = m->data;
    } else {
      auto m = ssh::wire::Decode<ssh::wire::ChannelDataMsg>(c.packet);
      ASSERT_TRUE(m) << m.error().Message();
      recipient = m->recipient_channel;
      got = m->data;
    }
    EXPECT_EQ(recipient, 7u);
    EXPECT_EQ(code, c.code);
    // The header is type 1, recipient 4 and length 4, which makes 9; extended data adds a 4-byte
    // code for 13. With 1000 bytes of data the packets are 1009 and 1013 long.
    size_t want = c.packet.size() - (c.extended ? 13 : 9);
    ASSERT_EQ(got.size(), want);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    // The view lies at the end of the packet: nothing was copied.
    EXPECT_EQ(got.data() + got.size(), c.packet.data() + c.packet.size());
  }
}

TEST(ChannelDataTest, RejectsShortAndTrailing) {
  // This packet has 1 + 4 + 4 + 3 = 12 bytes. Three bytes end inside the recipient, five end just
  // before the data length, and eleven leave one data byte short of the stated length.
  Bytes good = ssh::wire::Encode(ssh::wire::ChannelDataMsg{5, Bytes{1, 2, 3}});
  Bytes ext = ssh::wire::Encode(ssh::wire::ChannelExtendedDataMsg{5, 1, Bytes{1, 2, 3}});
  struct Case {
    const char* name;
    Bytes in;
  } cases[] = {
      {"type only", Bytes{good[0]}},
      {"short recipient", Bytes(good.begin(), good.begin() + 3)},
      {"no data length", Bytes(good.begin(), good.begin() + 5)},
      {"string longer than input", Bytes(good.begin(), good.end() - 1)},
      {"trailing byte", [&] { Bytes b = good; b.push_back(0); return b; }()},
      {"extended without code", Bytes(ext.begin(), ext.begin() + 7)},
      {"extended trailing byte", [&] { Bytes b = ext; b.push_back(0); return b; }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The type byte picks the decoder; every input keeps at least that byte, so the index is
    // valid.
    bool extended = c.in[0] == ssh::wire::kMsgChannelExtendedData;
    if (extended)
      EXPECT_FALSE(ssh::wire::Decode<ssh::wire::ChannelExtendedDataMsg>(c.in));
    else
      EXPECT_FALSE(ssh::wire::Decode<ssh::wire::ChannelDataMsg>(c.in));
  }
}

}  // namespace
