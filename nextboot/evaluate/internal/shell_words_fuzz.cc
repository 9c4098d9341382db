// Feeds arbitrary bytes to the word splitter and checks what must hold for
// every input: an error leaves no words, and a text without quotes,
// backslashes or comments splits exactly at the separators.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "nextboot/evaluate/internal/shell_words.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words;
  nextboot::Error err = nextboot::evaluate::splitShellWords(text, &words);
  if (err && !words.empty()) std::abort();
  if (err && err.text() != "EOF found after escape character" &&
      err.text() != "EOF found when expecting closing quote") {
    std::abort();
  }
  if (text.find_first_of("\"'\\#") == std::string_view::npos) {
    bool ascii = true;
    for (unsigned char c : text) ascii = ascii && c < 0x80;
    if (!ascii) return 0;
    std::vector<std::string> want;
    std::string cur;
    bool in = false;
    for (char c : text) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        if (in) want.push_back(cur);
        cur.clear();
        in = false;
      } else {
        cur += c;
        in = true;
      }
    }
    if (in) want.push_back(cur);
    if (err || words != want) std::abort();
  }
  return 0;
}
