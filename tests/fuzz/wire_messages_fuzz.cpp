// Every message record's decoder (RFC 4253, 4252, 4254 and the payload
// records inside them). Input: a message payload; the first byte, as on the
// wire, picks the message; payload records are tried on the bytes after it.
// A record that decodes must encode to bytes that decode to the same record.
#include "fuzz_support.h"
#include "ssh/connection/forward.h"
#include "ssh/wire/messages.h"
#include "ssh/wire/record.h"

namespace {

using namespace ssh::wire;

template <class M>
void TryMessage(base::ByteView payload) {
  if (payload.empty() || payload[0] != M::kType) return;
  auto m = Decode<M>(payload);
  if (!m) return;
  base::Bytes again = Encode(*m);
  auto m2 = Decode<M>(again);
  FUZZ_CHECK(m2.has_value() && Encode(*m2) == again, M::kName);
}

template <class R>
void TryRecord(base::ByteView body) {
  auto r = DecodeRecord<R>(body);
  if (!r) return;
  base::Bytes again = EncodeRecord(*r);
  auto r2 = DecodeRecord<R>(again);
  FUZZ_CHECK(r2.has_value() && EncodeRecord(*r2) == again, R::kName);
}

template <class... M>
void TryMessages(base::ByteView payload) {
  (TryMessage<M>(payload), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::ByteView payload = fuzz::AsView(data, size);
  TryMessages<DisconnectMsg, IgnoreMsg, UnimplementedMsg, DebugMsg, ServiceRequestMsg, ServiceAcceptMsg,
              KexInitMsg, NewKeysMsg, KexEcdhInitMsg, KexEcdhReplyMsg, UserauthRequestMsg, UserauthFailureMsg,
              UserauthSuccessMsg, UserauthBannerMsg, UserauthPkOkMsg, GlobalRequestMsg, RequestSuccessMsg,
              RequestFailureMsg, ChannelOpenMsg, ChannelOpenConfirmationMsg, ChannelOpenFailureMsg,
              ChannelWindowAdjustMsg, ChannelDataMsg, ChannelExtendedDataMsg, ChannelEofMsg, ChannelCloseMsg,
              ChannelRequestMsg, ChannelSuccessMsg, ChannelFailureMsg>(payload);
  if (!payload.empty() && payload[0] == kMsgExtInfo) {
    if (auto info = DecodeExtInfo(payload)) {
      auto again = DecodeExtInfo(EncodeExtInfo(*info));
      FUZZ_CHECK(again.has_value() && EncodeExtInfo(*again) == EncodeExtInfo(*info), "ext-info");
    }
  }
  if (payload.empty()) return 0;
  base::ByteView body = payload.subspan(1);
  TryRecord<PublickeyQuery>(body);
  TryRecord<PublickeySigned>(body);
  TryRecord<ssh::TcpipForwardRequest>(body);
  TryRecord<ssh::TcpipForwardResponse>(body);
  TryRecord<ssh::ForwardedTcpipPayload>(body);
  return 0;
}
