// RFC 4251 data type encoding and bounded decoding.
#include "ssh/wire/codec.h"

#include <cstring>

#include "base/strings.h"

namespace ssh::wire {

// Decodes and encodes the SSH wire types. Reader moves pos_ forward over data_, checking what
// remains before each read and reporting a protocol error that names the field; String, Mpint, Raw
// and Rest return views into the input, so that buffer must outlive them. Writer appends to buf_
// and returns itself for chaining, with mpints laid out by MpintSize and PutMpint.
Error Reader::shortError(const char* field) const {
  return Error(base::Sprintf("ssh: short read of field %s", field), base::ErrorCode::kProtocol);
}

Expected<uint8_t> Reader::Byte(const char* field) {
  if (Remaining() < 1) return std::unexpected(shortError(field));
  return data_[pos_++];
}

Expected<bool> Reader::Bool(const char* field) {
  TRY(uint8_t b, Byte(field));
  return b != 0;
}

Expected<uint32_t> Reader::Uint32(const char* field) {
  if (Remaining() < 4) return std::unexpected(shortError(field));
  uint32_t v = base::LoadBe32(data_.data() + pos_);
  pos_ += 4;
  return v;
}

// Reads the high word first. With 4 to 7 bytes left, the high word is consumed before the low one
// fails, so a failed read can still move pos_.
Expected<uint64_t> Reader::Uint64(const char* field) {
  TRY(uint32_t hi, Uint32(field));
  TRY(uint32_t lo, Uint32(field));
  return (uint64_t{hi} << 32) | lo;
}

Expected<ByteView> Reader::String(const char* field) {
  if (Remaining() < 4) return std::unexpected(shortError(field));
  TRY(uint32_t n, Uint32(field));
  // Comparing n with what remains, instead of adding it to pos_, cannot overflow for a huge
  // peer-sent length.
  if (n > Remaining()) return std::unexpected(shortError(field));
  ByteView v = data_.subspan(pos_, n);
  pos_ += n;
  return v;
}

Expected<std::string> Reader::Text(const char* field) {
  TRY(ByteView v, String(field));
  return std::string(base::AsText(v));
}

Expected<ByteView> Reader::Mpint(const char* field) {
  TRY(ByteView v, String(field));
  if (v.empty()) return v;
  // An mpint is two's complement, so a set top bit means negative; 128 has to arrive as 00 80.
  if (v[0] & 0x80)
    return base::Fail(base::Sprintf("ssh: negative mpint in field %s", field),
                      base::ErrorCode::kProtocol);
  // A leading zero is allowed only to keep the sign bit clear: 00 7f fails, while 00 80 passes and
  // is returned with its zero byte.
  if (v.size() >= 2 && v[0] == 0 && !(v[1] & 0x80))
    return base::Fail(base::Sprintf("ssh: non-minimal mpint in field %s", field),
                      base::ErrorCode::kProtocol);
  // Zero is encoded as an empty string, so a lone 00 byte is refused.
  if (v.size() == 1 && v[0] == 0)
    return base::Fail(base::Sprintf("ssh: non-minimal mpint in field %s", field),
                      base::ErrorCode::kProtocol);
  return v;
}

Expected<std::vector<std::string>> Reader::NameList(const char* field) {
  TRY(ByteView v, String(field));
  // The byte cap is checked before splitting, so an oversized list costs no allocations here.
  if (v.size() > kMaxNameListBytes)
    return base::Fail(base::Sprintf("ssh: name-list %s too long", field),
                      base::ErrorCode::kProtocol);
  std::vector<std::string> out;
  if (v.empty()) return out;
  std::string_view text = base::AsText(v);
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view name = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Catches ",a", "a,,b" and "a,"; after a trailing comma start equals the text's size, which
    // substr accepts and turns into an empty name.
    if (name.empty())
      return base::Fail(base::Sprintf("ssh: empty name in name-list %s", field),
                        base::ErrorCode::kProtocol);
    if (out.size() >= kMaxNameListEntries)
      return base::Fail(base::Sprintf("ssh: name-list %s has too many entries", field),
                        base::ErrorCode::kProtocol);
    out.emplace_back(name);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

Expected<ByteView> Reader::Raw(size_t n, const char* field) {
  if (n > Remaining()) return std::unexpected(shortError(field));
  ByteView v = data_.subspan(pos_, n);
  pos_ += n;
  return v;
}

ByteView Reader::Rest() {
  ByteView v = data_.subspan(pos_);
  pos_ = data_.size();
  return v;
}

Expected<void> Reader::Done(const char* what) const {
  if (!Empty())
    return base::Fail(base::Sprintf("ssh: junk at end of %s", what), base::ErrorCode::kProtocol);
  return {};
}

Writer& Writer::Byte(uint8_t v) {
  buf_.push_back(v);
  return *this;
}

Writer& Writer::Uint32(uint32_t v) {
  uint8_t b[4];
  base::StoreBe32(b, v);
  buf_.insert(buf_.end(), b, b + 4);
  return *this;
}

Writer& Writer::Uint64(uint64_t v) {
  Uint32(static_cast<uint32_t>(v >> 32));
  return Uint32(static_cast<uint32_t>(v));
}

Writer& Writer::String(ByteView v) {
  Uint32(static_cast<uint32_t>(v.size()));
  buf_.insert(buf_.end(), v.begin(), v.end());
  return *this;
}

Writer& Writer::String(std::string_view v) { return String(base::AsBytes(v)); }

// Grows the buffer by the exact encoded size and encodes in place, avoiding a temporary. The
// magnitude must not view this writer's own buffer, because resize may move it.
Writer& Writer::MpintFromUnsigned(ByteView magnitude) {
  size_t at = buf_.size();
  buf_.resize(at + MpintSize(magnitude));
  PutMpint(magnitude, std::span<uint8_t>(buf_.data() + at, buf_.size() - at));
  return *this;
}

namespace {

ByteView withoutLeadingZeros(ByteView magnitude) {
  size_t i = 0;
  while (i < magnitude.size() && magnitude[i] == 0) ++i;
  return magnitude.subspan(i);
}

}  // namespace

// For the magnitude 00 00 80 the zeros are stripped and one pad byte is added, giving 4 + 1 + 1 =
// 6. Zero, empty or all zero bytes, takes just the 4 length bytes.
size_t MpintSize(ByteView magnitude) {
  ByteView m = withoutLeadingZeros(magnitude);
  bool pad = !m.empty() && (m[0] & 0x80) != 0;
  return 4 + m.size() + (pad ? 1 : 0);
}

// The caller must supply at least MpintSize(magnitude) bytes, as the size of out is not checked.
// The magnitude 80 becomes 00 00 00 02 00 80.
void PutMpint(ByteView magnitude, std::span<uint8_t> out) {
  ByteView m = withoutLeadingZeros(magnitude);
  bool pad = !m.empty() && (m[0] & 0x80) != 0;
  size_t len = m.size() + (pad ? 1 : 0);
  uint8_t* p = out.data();
  p[0] = static_cast<uint8_t>(len >> 24);
  p[1] = static_cast<uint8_t>(len >> 16);
  p[2] = static_cast<uint8_t>(len >> 8);
  p[3] = static_cast<uint8_t>(len);
  if (pad) p[4] = 0;
  if (!m.empty()) std::memcpy(p + 4 + (pad ? 1 : 0), m.data(), m.size());
}

Writer& Writer::NameList(const std::vector<std::string>& names) {
  return String(JoinNames(names));
}

Writer& Writer::Raw(ByteView v) {
  buf_.insert(buf_.end(), v.begin(), v.end());
  return *this;
}

// Names are joined unchecked, so an empty name or one containing a comma would not survive
// Reader::NameList. An empty list gives an empty string, which reads back as no names.
std::string JoinNames(const std::vector<std::string>& names) {
  std::string s;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) s.push_back(',');
    s += names[i];
  }
  return s;
}

}  // namespace ssh::wire
