// Shell quoting of label values for the remote command line: the quoted
// word, split the way a POSIX shell splits words (XCU 2.2 quoting, 2.6.5
// field splitting on blanks), must give back exactly one word equal to the
// input. Input: the text to quote.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "server/labels/label_manager.h"

namespace {

// Splits a command line into words: blanks separate unquoted text; '...'
// keeps everything literally; "..." keeps everything but a backslash before
// $ ` " newline or another backslash; an unquoted backslash quotes the next
// character (and a backslash-newline pair is removed). Expansions are not
// performed: a $ or ` outside single quotes, or any of | & ; < > ( )
// unquoted, makes the result nullopt (the shell would act on it).
std::optional<std::vector<std::string>> SplitWords(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(word)), word.clear(), in_word = false;
      ++i;
    } else if (c == '\'') {
      size_t end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(s.substr(i + 1, end - i - 1));
      in_word = true;
      i = end + 1;
    } else if (c == '"') {
      ++i;
      for (;;) {
        if (i >= s.size()) return std::nullopt;
        char d = s[i];
        if (d == '"') break;
        if (d == '$' || d == '`') return std::nullopt;
        if (d == '\\' && i + 1 < s.size() && std::string_view("$`\"\\\n").find(s[i + 1]) != std::string_view::npos) {
          if (s[i + 1] != '\n') word.push_back(s[i + 1]);
          i += 2;
          continue;
        }
        word.push_back(d);
        ++i;
      }
      in_word = true;
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= s.size()) return std::nullopt;
      if (s[i + 1] != '\n') word.push_back(s[i + 1]), in_word = true;
      i += 2;
    } else if (std::string_view("$`|&;<>()").find(c) != std::string_view::npos) {
      return std::nullopt;
    } else {
      word.push_back(c);
      in_word = true;
      ++i;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string quoted = server::labels::shellQuote(text);
  auto words = SplitWords(quoted);
  FUZZ_CHECK(words.has_value(), "quoted text holds an active shell character");
  FUZZ_CHECK(words->size() == 1, "quoted text is not one word");
  FUZZ_CHECK((*words)[0] == text, "quoted word differs from the input");
  return 0;
}
