// Base64 with the standard alphabet and required padding (RFC 4648
// section 4). Decoding is strict: no blanks, no missing or misplaced
// padding, no stray bits in the last quantum.
#include <array>

#include "ssh/keys/key_internal.h"
#include "ssh/keys/public_key.h"

namespace ssh::keys {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each digit by its byte; kNotDigit for the other bytes.
constexpr uint8_t kNotDigit = 0xff;
constexpr std::array<uint8_t, 256> makeTable() {
  std::array<uint8_t, 256> t{};
  t.fill(kNotDigit);
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return t;
}
constexpr std::array<uint8_t, 256> kTable = makeTable();

base::Error badBase64() { return base::Error("ssh: invalid base64 data", base::ErrorCode::kParse); }

}  // namespace

std::string Base64Encode(ByteView data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t left = data.size() - i;
  if (left == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (left == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

Expected<size_t> Base64DecodeInto(std::string_view text, uint8_t* out) {
  if (text.size() % 4 != 0) return std::unexpected(badBase64());
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Data after a padding character.
      if (pad) return std::unexpected(badBase64());
      v[k] = kTable[static_cast<uint8_t>(c)];
      if (v[k] == kNotDigit) return std::unexpected(badBase64());
    }
    uint32_t q = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    // Bits beyond the last encoded byte must be zero (canonical form).
    if ((pad == 1 && (q & 0xff)) || (pad == 2 && (q & 0xffff))) return std::unexpected(badBase64());
    out[n++] = static_cast<uint8_t>(q >> 16);
    if (pad < 2) out[n++] = static_cast<uint8_t>(q >> 8);
    if (pad < 1) out[n++] = static_cast<uint8_t>(q);
  }
  return n;
}

Expected<Bytes> Base64Decode(std::string_view text) {
  Bytes out(text.size() / 4 * 3);
  TRY(size_t n, Base64DecodeInto(text, out.data()));
  out.resize(n);
  return out;
}

}  // namespace ssh::keys
