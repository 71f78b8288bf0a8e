// One struct per message: each record lists its fields once, in a Fields()
// member template, and that single list drives both Encode and Decode so the
// two directions cannot drift. Decoding fails on a wrong message number,
// short input and trailing bytes, and names the field.
//
// Field types map to RFC 4251 types:
//   uint8_t -> byte, bool -> boolean, uint32_t -> uint32, uint64_t -> uint64,
//   std::string -> string (text), Bytes -> string (binary),
//   std::vector<std::string> -> name-list, Mpint -> mpint,
//   Cookie -> 16 raw bytes, Rest -> all remaining bytes (last field only).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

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
  bool ok() const { return ok_; }
  const Error& error() const { return err_; }

  void operator()(const char* f, uint8_t& v) { set(r_.Byte(f), v); }
  void operator()(const char* f, bool& v) { set(r_.Bool(f), v); }
  void operator()(const char* f, uint32_t& v) { set(r_.Uint32(f), v); }
  void operator()(const char* f, uint64_t& v) { set(r_.Uint64(f), v); }
  void operator()(const char* f, std::string& v) { set(r_.Text(f), v); }
  void operator()(const char* f, Bytes& v) {
    if (!ok_) return;
    auto s = r_.String(f);
    if (!s) return fail(s.error());
    v.assign(s->begin(), s->end());
  }
  void operator()(const char* f, std::vector<std::string>& v) { set(r_.NameList(f), v); }
  void operator()(const char* f, Mpint& v) {
    if (!ok_) return;
    auto s = r_.Mpint(f);
    if (!s) return fail(s.error());
    v.value.assign(s->begin(), s->end());
  }
  void operator()(const char* f, Cookie& v) {
    if (!ok_) return;
    auto s = r_.Raw(v.size(), f);
    if (!s) return fail(s.error());
    std::copy(s->begin(), s->end(), v.begin());
  }
  void operator()(const char*, Rest& v) {
    if (!ok_) return;
    ByteView rest = r_.Rest();
    v.value.assign(rest.begin(), rest.end());
  }

 private:
  template <class T, class U>
  void set(Expected<T> r, U& out) {
    if (!ok_) return;
    if (!r) return fail(r.error());
    out = std::move(*r);
  }
  void fail(const Error& e) {
    ok_ = false;
    err_ = e;
  }
  Reader& r_;
  bool ok_ = true;
  Error err_;
};

// Encodes a record's fields without a message number (payload records such
// as the data of a global request).
template <class R>
void EncodeFieldsTo(const R& rec, Writer& w) {
  EncodeVisitor v(w);
  const_cast<R&>(rec).Fields(v);
}

template <class R>
Bytes EncodeRecord(const R& rec) {
  Writer w;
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

// A message: its number byte, then its fields.
template <class M>
Bytes Encode(const M& msg) {
  Writer w;
  w.Byte(M::kType);
  EncodeFieldsTo(msg, w);
  return w.Take();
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
