// RFC 4251 section 5 data types: a bounded Reader over peer bytes and a
// Writer that appends to a buffer. Peer bytes are only ever read through
// Reader, which fails (naming the field) instead of reading past the end.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace ssh::wire {

using base::Bytes;
using base::ByteView;
using base::Error;
using base::Expected;

// Bounds on peer-controlled counts.
inline constexpr size_t kMaxNameListBytes = 16 * 1024;
inline constexpr size_t kMaxNameListEntries = 1024;

class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  Expected<uint8_t> Byte(const char* field);
  Expected<bool> Bool(const char* field);
  Expected<uint32_t> Uint32(const char* field);
  Expected<uint64_t> Uint64(const char* field);
  // A string; the view points into the reader's buffer.
  Expected<ByteView> String(const char* field);
  Expected<std::string> Text(const char* field);
  // An mpint as its two's-complement bytes, exactly as on the wire; positive
  // values only (a negative mpint fails), leading zero bytes checked per
  // RFC 4251 (no superfluous 0x00 or 0xff).
  Expected<ByteView> Mpint(const char* field);
  // A comma-separated name-list, bounded by kMaxNameListBytes and
  // kMaxNameListEntries; empty names fail.
  Expected<std::vector<std::string>> NameList(const char* field);
  // Exactly n raw bytes.
  Expected<ByteView> Raw(size_t n, const char* field);
  // Everything left.
  ByteView Rest();

  size_t Remaining() const { return data_.size() - pos_; }
  bool Empty() const { return pos_ == data_.size(); }
  // Fails when bytes are left over after the last field.
  Expected<void> Done(const char* what) const;

 private:
  Error shortError(const char* field) const;
  ByteView data_;
  size_t pos_ = 0;
};

class Writer {
 public:
  Writer() = default;
  explicit Writer(size_t reserve) { buf_.reserve(reserve); }

  Writer& Byte(uint8_t v);
  Writer& Bool(bool v) { return Byte(v ? 1 : 0); }
  Writer& Uint32(uint32_t v);
  Writer& Uint64(uint64_t v);
  Writer& String(ByteView v);
  Writer& String(std::string_view v);
  // An mpint from an unsigned big-endian magnitude: leading zeros dropped,
  // a 0x00 prefix added when the top bit is set.
  Writer& MpintFromUnsigned(ByteView magnitude);
  Writer& NameList(const std::vector<std::string>& names);
  Writer& Raw(ByteView v);

  const Bytes& Data() const { return buf_; }
  Bytes Take() { return std::move(buf_); }
  size_t Size() const { return buf_.size(); }

 private:
  Bytes buf_;
};

// Joins names with commas.
std::string JoinNames(const std::vector<std::string>& names);

// The mpint wire form (uint32 length and bytes; RFC 4251 section 5) of an
// unsigned big-endian magnitude: leading zero bytes dropped, a 0x00
// prepended when the top bit is set, zero as the empty string. MpintSize
// is its length; PutMpint writes it to out, which holds that many bytes
// (so a caller can write a secret into a buffer that wipes itself).
size_t MpintSize(ByteView magnitude);
void PutMpint(ByteView magnitude, std::span<uint8_t> out);

}  // namespace ssh::wire
