// EXT_INFO, the one transport message whose layout is a counted list.
#include "ssh/wire/messages.h"

#include "base/strings.h"

namespace ssh::wire {

Bytes EncodeExtInfo(const ExtInfo& info) {
  Writer w;
  w.Byte(kMsgExtInfo).Uint32(static_cast<uint32_t>(info.extensions.size()));
  for (const auto& [name, value] : info.extensions) {
    w.String(name);
    w.String(ByteView(value));
  }
  return w.Take();
}

Expected<ExtInfo> DecodeExtInfo(ByteView payload) {
  Reader r(payload);
  TRY(uint8_t type, r.Byte("message type"));
  if (type != kMsgExtInfo)
    return base::Fail("ssh: unexpected message type (expected ext info)", base::ErrorCode::kProtocol);
  TRY(uint32_t count, r.Uint32("nr_extensions"));
  // Bounds the peer's count before any pair is read: 64 passes, 65 fails, whatever the payload
  // holds after it.
  if (count > kMaxExtensions)
    return base::Fail(base::Sprintf("ssh: too many extensions (%u)", count),
                      base::ErrorCode::kProtocol);
  ExtInfo info;
  for (uint32_t i = 0; i < count; ++i) {
    TRY(std::string name, r.Text("extension_name"));
    TRY(ByteView value, r.String("extension_value"));
    // String returns a view into payload, so the value is copied and the result can outlive the
    // packet.
    info.extensions.emplace_back(std::move(name), Bytes(value.begin(), value.end()));
  }
  // A count smaller than the pairs sent leaves bytes over and fails here; a larger one fails in
  // the loop on short input.
  TRY_VOID(r.Done("ext info"));
  return info;
}

}  // namespace ssh::wire
