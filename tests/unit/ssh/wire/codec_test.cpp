// Bounded decoding of RFC 4251 types and message records.
#include <gtest/gtest.h>

#include "ssh/wire/messages.h"

namespace {

using ssh::wire::Bytes;

// Checks the wire codec by round trips and by hand-written bytes. Whole messages go through Encode
// and Decode, while name lists and mpints use Writer and Reader directly. Most cases are refusals,
// since a decoder must accept neither missing nor leftover bytes.
TEST(CodecTest, RoundTripKexInit) {
  ssh::wire::KexInitMsg m;
  m.cookie[0] = 7;
  m.kex_algorithms = {"curve25519-sha256", "ext-info-c"};
  m.server_host_key_algorithms = {"ssh-ed25519"};
  m.first_kex_packet_follows = true;
  Bytes b = ssh::wire::Encode(m);
  auto d = ssh::wire::Decode<ssh::wire::KexInitMsg>(b);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->kex_algorithms, m.kex_algorithms);
  EXPECT_EQ(d->cookie[0], 7);
  EXPECT_TRUE(d->first_kex_packet_follows);
  EXPECT_TRUE(d->languages_client_to_server.empty());
}

TEST(CodecTest, StrictDecodingRejectsShortAndTrailing) {
  Bytes data{1, 2, 3};
  ssh::wire::ChannelDataMsg m{5, data};
  // The encoding has 12 bytes: the type, 5 as a uint32, the length 3 and three data bytes. Three
  // bytes end inside the uint32; dropping the last byte leaves a length of 3 with two bytes behind
  // it.
  Bytes good = ssh::wire::Encode(m);
  struct Case {
    const char* name;
    Bytes in;
  } cases[] = {
      {"empty", {}},
      {"wrong type", [&] { Bytes b = good; b[0] = 95; return b; }()},
      {"short uint32", Bytes(good.begin(), good.begin() + 3)},
      {"string longer than input", Bytes(good.begin(), good.end() - 1)},
      {"trailing byte", [&] { Bytes b = good; b.push_back(0); return b; }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ssh::wire::Decode<ssh::wire::ChannelDataMsg>(c.in));
  }
  // Shows that the refusals above come from the changes and not from the base message.
  EXPECT_TRUE(ssh::wire::Decode<ssh::wire::ChannelDataMsg>(good));
}

TEST(CodecTest, ErrorNamesField) {
  // The channel number 5 reads well, but the length says 9 and one byte follows, so the error has
  // to name the data field.
  Bytes b = {94, 0, 0, 0, 5, 0, 0, 0, 9, 1};
  auto d = ssh::wire::Decode<ssh::wire::ChannelDataMsg>(b);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().Message().find("data"), std::string::npos) << d.error().Message();
}

TEST(CodecTest, NameListBounds) {
  auto encode = [](std::string s) {
    ssh::wire::Writer w;
    w.String(s);
    return w.Take();
  };
  // An empty string is a list of no names, whereas an empty name beside a comma is an error.
  struct Case {
    std::string list;
    bool ok;
    size_t n;
  } cases[] = {
      {"", true, 0},
      {"a,b", true, 2},
      {"a,,b", false, 0},
      {",a", false, 0},
      {"a,", false, 0},
      {std::string(ssh::wire::kMaxNameListBytes + 1, 'a'), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list.substr(0, 20));
    Bytes b = encode(c.list);
    ssh::wire::Reader r(b);
    auto l = r.NameList("list");
    EXPECT_EQ(l.has_value(), c.ok);
    if (l) {
      EXPECT_EQ(l->size(), c.n);
    }
  }
  std::string many;
  // The loop includes its bound, so the list has one name more than allowed.
  for (size_t i = 0; i <= ssh::wire::kMaxNameListEntries; ++i) many += i ? ",x" : "x";
  Bytes b = encode(many);
  ssh::wire::Reader r(b);
  EXPECT_FALSE(r.NameList("list"));
}

TEST(CodecTest, Mpint) {
  ssh::wire::Writer w;
  // The leading zero stays in the output because 0x80 has its top bit set and would otherwise read
  // as a negative number, which the reader refuses below.
  uint8_t mag[] = {0x00, 0x80, 0x01};
  w.MpintFromUnsigned(mag);
  EXPECT_EQ(w.Data(), (Bytes{0, 0, 0, 3, 0x00, 0x80, 0x01}));
  ssh::wire::Reader r(w.Data());
  auto m = r.Mpint("k");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 3u);
  Bytes neg = {0, 0, 0, 1, 0x80};
  ssh::wire::Reader rn(neg);
  EXPECT_FALSE(rn.Mpint("k"));
}

}  // namespace
