// Small text helpers shared by every layer: printf-style formatting into a
// std::string, and the double-quoted escaped form that "%q" stands for.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// printf-style formatting into a string.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string VSprintf(const char* fmt, va_list ap);

// The double-quoted form of s: printable ASCII as is, \" and \\ escaped,
// \a \b \f \n \r \t \v, other bytes below 0x20 and 0x7f as \x hex; valid
// UTF-8 sequences unchanged except the characters of LogUnsafeRune, written
// \uNNNN as Go does ("\u2028", "\u0085"); invalid bytes as \x hex.
std::string Quote(std::string_view s);

// How QuoteWith writes what it does not copy as is. Every form escapes \"
// \\ \b \f \n \r \t and the other bytes below 0x20; the rules say the rest.
struct QuoteRules {
  bool bell_and_vtab;            // \a and \v short (Go); otherwise by number
  std::string_view byte_escape;  // before two hex digits of a byte: "\\x", "\\u00"
  std::string_view invalid;      // an invalid byte; empty: by number as other bytes
  bool (*escape_byte)(unsigned char c);  // more one-byte characters written by number
  bool (*escape_rune)(uint32_t cp);      // code points written \uNNNN (all below U+10000)
};

// s between double quotes, escaped as rules say.
std::string QuoteWith(std::string_view s, const QuoteRules& rules);

// Whether code point cp, valid UTF-8 in a text, would still act on the
// reader of a log line: the C1 controls U+0080-U+009F (NEL ends a line,
// CSI starts a terminal sequence), the line and paragraph separators
// U+2028 and U+2029, the bidirectional marks, embeddings, overrides and
// isolates (U+200E, U+200F, U+202A-U+202E, U+2066-U+2069), and U+FEFF.
// Quote and EscapeControls escape these.
bool LogUnsafeRune(uint32_t cp);

// Peer text kept in an error, a refusal or a log line is cut to this many
// bytes, so what a peer sends cannot grow what we store, send or log.
inline constexpr size_t kPeerTextLimit = 128;

// s itself when it holds at most limit bytes; otherwise its first limit
// bytes (never ending inside a UTF-8 sequence) followed by
// "...(N bytes)" with s's full length.
std::string PeerText(std::string_view s, size_t limit = kPeerTextLimit);

// Quote of s's first kPeerTextLimit bytes; a longer s is marked as for
// PeerText after the closing quote: "abc..."...(300 bytes).
std::string QuotePeer(std::string_view s);

// "[a b c]", the default text form of a list of texts.
std::string ListText(const std::vector<std::string>& items);

// Splits s at every occurrence of sep.
std::vector<std::string_view> Split(std::string_view s, char sep);

// s without leading and trailing blanks, tabs, CR and LF.
std::string_view TrimSpace(std::string_view s);

bool StartsWith(std::string_view s, std::string_view prefix);

// The length of the valid UTF-8 sequence that starts at s[i] (1 to 4), with
// its code point in *cp; 0 for an invalid, overlong or surrogate sequence.
size_t Utf8Sequence(std::string_view s, size_t i, uint32_t* cp);
// Whether s is all valid UTF-8.
bool ValidUtf8(std::string_view s);

}  // namespace base
