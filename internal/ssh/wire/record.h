// One struct per message: each record lists its fields once, in a Fields()
// member template, and that single list drives both Encode and Decode so the
// two directions cannot drift. Decoding fails on a wrong message number,
// short input and trailing bytes, and names the field.
//
// Field types map to RFC 4251 types:
//   uint8_t -> byte, bool -> boolean, uint32_t -> uint32, uint64_t -> uint64,
//   std::string -> string (text), Bytes -> string (binary),
//   ByteView -> string (binary) held elsewhere: encoded from the caller's
//   buffer, decoded as a view into the input (the record owns nothing),
//   std::vector<std::string> -> name-list, Mpint -> mpint,
//   Cookie -> 16 raw bytes, Rest -> all remaining bytes (last field only).
#pragma once

#include <array>
#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/strings.h"
#include "ssh/wire/codec.h"

namespace ssh::wire {

struct Mpint {
  Bytes value;  // two's-complement bytes as on the wire
  bool operator==(const Mpint&) const = default;
};
using Cookie = std::array<uint8_t, 16>;
struct Rest {
  Bytes value;
  bool operator==(const Rest&) const = default;
};

class EncodeVisitor {
 public:
  explicit EncodeVisitor(Writer& w) : w_(w) {}
  void operator()(const char*, const uint8_t& v) { w_.Byte(v); }
  void operator()(const char*, const bool& v) { w_.Bool(v); }
  void operator()(const char*, const uint32_t& v) { w_.Uint32(v); }
  void operator()(const char*, const uint64_t& v) { w_.Uint64(v); }
  void operator()(const char*, const std::string& v) { w_.String(v); }
  void operator()(const char*, const Bytes& v) { w_.String(ByteView(v)); }
  void operator()(const char*, const ByteView& v) { w_.String(v); }
  void operator()(const char*, const std::vector<std::string>& v) { w_.NameList(v); }
  void operator()(const char*, const Mpint& v) { w_.String(ByteView(v.value)); }
  void operator()(const char*, const Cookie& v) { w_.Raw(ByteView(v.data(), v.size())); }
  void operator()(const char*, const Rest& v) { w_.Raw(ByteView(v.value)); }

 private:
  Writer& w_;
};

class DecodeVisitor {
 public:
  explicit DecodeVisitor(Reader& r) : r_(r) {}
  bool ok() const { return !err_; }
  // Valid once !ok().
  const Error& error() const { return *err_; }

  void operator()(const char* f, uint8_t& v) { set(r_.Byte(f), v); }
  void operator()(const char* f, bool& v) { set(r_.Bool(f), v); }
  void operator()(const char* f, uint32_t& v) { set(r_.Uint32(f), v); }
  void operator()(const char* f, uint64_t& v) { set(r_.Uint64(f), v); }
  void operator()(const char* f, std::string& v) { set(r_.Text(f), v); }
  void operator()(const char* f, Bytes& v) {
    if (err_) return;
    auto s = r_.String(f);
    if (!s) return fail(s.error());
    v.assign(s->begin(), s->end());
  }
  void operator()(const char* f, ByteView& v) { set(r_.String(f), v); }
  void operator()(const char* f, std::vector<std::string>& v) { set(r_.NameList(f), v); }
  void operator()(const char* f, Mpint& v) {
    if (err_) return;
    auto s = r_.Mpint(f);
    if (!s) return fail(s.error());
    v.value.assign(s->begin(), s->end());
  }
  void operator()(const char* f, Cookie& v) {
    if (err_) return;
    auto s = r_.Raw(v.size(), f);
    if (!s) return fail(s.error());
    std::copy(s->begin(), s->end(), v.begin());
  }
  void operator()(const char*, Rest& v) {
    if (err_) return;
    ByteView rest = r_.Rest();
    v.value.assign(rest.begin(), rest.end());
  }

 private:
  template <class T, class U>
  void set(Expected<T> r, U& out) {
    if (err_) return;
    if (!r) return fail(r.error());
    out = std::move(*r);
  }
  void fail(const Error& e) { err_ = e; }
  Reader& r_;
  // Held only on failure: the data path decodes a record per packet.
  std::optional<Error> err_;
};

// The encoded size of each field, so an encoding is allocated once.
class SizeVisitor {
 public:
  size_t size() const { return size_; }
  void operator()(const char*, const uint8_t&) { size_ += 1; }
  void operator()(const char*, const bool&) { size_ += 1; }
  void operator()(const char*, const uint32_t&) { size_ += 4; }
  void operator()(const char*, const uint64_t&) { size_ += 8; }
  void operator()(const char*, const std::string& v) { size_ += 4 + v.size(); }
  void operator()(const char*, const Bytes& v) { size_ += 4 + v.size(); }
  void operator()(const char*, const ByteView& v) { size_ += 4 + v.size(); }
  void operator()(const char*, const std::vector<std::string>& v) {
    size_ += 4;
    for (const auto& name : v) size_ += name.size() + 1;
    if (!v.empty()) size_ -= 1;
  }
  void operator()(const char*, const Mpint& v) { size_ += 4 + v.value.size(); }
  void operator()(const char*, const Cookie& v) { size_ += v.size(); }
  void operator()(const char*, const Rest& v) { size_ += v.value.size(); }

 private:
  size_t size_ = 0;
};

// Writes the fields of a message in front of its data, in place: the last
// field is a view of data that already ends the block, and only that
// string's length prefix is written for it. Fixed-size fields only.
class InPlaceVisitor {
 public:
  explicit InPlaceVisitor(uint8_t* at) : at_(at) {}
  void operator()(const char*, const uint8_t& v) { *at_++ = v; }
  void operator()(const char*, const uint32_t& v) {
    base::StoreBe32(at_, v);
    at_ += 4;
  }
  void operator()(const char*, const ByteView& v) {
    base::StoreBe32(at_, static_cast<uint32_t>(v.size()));
    at_ += 4;
    assert(at_ == v.data() && "the data must follow its header in the block");
  }

 private:
  uint8_t* at_;
};

// Counts the fields a DecodeVisitor decoded before the first failure.
class CountingDecodeVisitor {
 public:
  explicit CountingDecodeVisitor(DecodeVisitor& v) : v_(v) {}
  size_t count() const { return count_; }
  template <class T>
  void operator()(const char* f, T& field) {
    v_(f, field);
    if (v_.ok()) ++count_;
  }

 private:
  DecodeVisitor& v_;
  size_t count_ = 0;
};

template <class R>
size_t EncodedFieldsSize(const R& rec) {
  SizeVisitor v;
  const_cast<R&>(rec).Fields(v);
  return v.size();
}

// Encodes a record's fields without a message number (payload records such
// as the data of a global request).
template <class R>
void EncodeFieldsTo(const R& rec, Writer& w) {
  EncodeVisitor v(w);
  const_cast<R&>(rec).Fields(v);
}

template <class R>
Bytes EncodeRecord(const R& rec) {
  Writer w(EncodedFieldsSize(rec));
  EncodeFieldsTo(rec, w);
  return w.Take();
}

// Decodes a record that must fill the whole input exactly.
template <class R>
Expected<R> DecodeRecord(ByteView data) {
  R rec{};
  Reader r(data);
  DecodeVisitor v(r);
  rec.Fields(v);
  if (!v.ok()) return std::unexpected(v.error());
  TRY_VOID(r.Done(R::kName));
  return rec;
}

// A record decoded as far as its input allows, for checks that judge each
// field before the ones after it are known to be well formed: the first
// `decoded` fields (in Fields() order) hold their values, and `error` says
// why the next one, or the end of the input after the last, failed.
template <class R>
struct PartialRecord {
  R record{};
  size_t decoded = 0;
  std::optional<Error> error;  // none when the record fills the input exactly
};

template <class R>
PartialRecord<R> DecodeRecordPrefix(ByteView data) {
  PartialRecord<R> out;
  Reader r(data);
  DecodeVisitor v(r);
  CountingDecodeVisitor counting(v);
  out.record.Fields(counting);
  out.decoded = counting.count();
  if (!v.ok()) {
    out.error = v.error();
  } else if (auto done = r.Done(R::kName); !done) {
    out.error = done.error();
  }
  return out;
}

// A message: its number byte, then its fields.
template <class M>
Bytes Encode(const M& msg) {
  Writer w(1 + EncodedFieldsSize(msg));
  w.Byte(M::kType);
  EncodeFieldsTo(msg, w);
  return w.Take();
}

// Encodes msg in place: its number byte and fields fill the room at the
// front of block, and its last field, a ByteView, is the data that fills
// the rest. block.size() is the room plus that data; the room must be
// exactly the header's size (1 + the fixed fields + 4).
template <class M>
void EncodeInPlace(const M& msg, Bytes& block) {
  block[0] = M::kType;
  InPlaceVisitor v(block.data() + 1);
  const_cast<M&>(msg).Fields(v);
}

template <class M>
Expected<M> Decode(ByteView payload) {
  if (payload.empty() || payload[0] != M::kType)
    return base::Fail(base::Sprintf("ssh: unexpected message type %d (expected %s)",
                                    payload.empty() ? -1 : int{payload[0]}, M::kName),
                      base::ErrorCode::kProtocol);
  return DecodeRecord<M>(payload.subspan(1));
}

}  // namespace ssh::wire
