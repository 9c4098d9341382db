#include "nextboot/evaluate/internal/shell_words.h"

#include "nextboot/base/utf8.h"

namespace nextboot::evaluate {

namespace {

enum class State { kBetween, kWord, kEscape, kDouble, kDoubleEscape, kSingle, kComment };

bool isSeparator(char32_t r) { return r == ' ' || r == '\t' || r == '\r' || r == '\n'; }

}  // namespace

Error splitShellWords(std::string_view text, std::vector<std::string>* words) {
  words->clear();
  State state = State::kBetween;
  std::string word;
  auto endWord = [&] {
    words->push_back(std::move(word));
    word.clear();
  };
  size_t i = 0;
  while (i < text.size()) {
    size_t len;
    const char32_t r = decodeRune(text.substr(i), &len);
    i += len;
    switch (state) {
      case State::kBetween:
        if (isSeparator(r)) break;
        if (r == '#') {
          state = State::kComment;
          break;
        }
        // Anything else starts a word.
        state = State::kWord;
        [[fallthrough]];
      case State::kWord:
        if (isSeparator(r)) {
          endWord();
          state = State::kBetween;
        } else if (r == '"') {
          state = State::kDouble;
        } else if (r == '\'') {
          state = State::kSingle;
        } else if (r == '\\') {
          state = State::kEscape;
        } else {
          appendRune(word, r);
        }
        break;
      case State::kEscape:
        appendRune(word, r);
        state = State::kWord;
        break;
      case State::kDouble:
        if (r == '"') {
          state = State::kWord;
        } else if (r == '\\') {
          state = State::kDoubleEscape;
        } else {
          appendRune(word, r);
        }
        break;
      case State::kDoubleEscape:
        appendRune(word, r);
        state = State::kDouble;
        break;
      case State::kSingle:
        if (r == '\'') {
          state = State::kWord;
        } else {
          appendRune(word, r);
        }
        break;
      case State::kComment:
        if (r == '\n') state = State::kBetween;
        break;
    }
  }
  switch (state) {
    case State::kBetween:
    case State::kComment:
      return {};
    case State::kWord:
      endWord();
      return {};
    case State::kEscape:
    case State::kDoubleEscape:
      words->clear();
      return Error("EOF found after escape character");
    case State::kDouble:
    case State::kSingle:
      words->clear();
      return Error("EOF found when expecting closing quote");
  }
  return {};
}

}  // namespace nextboot::evaluate
