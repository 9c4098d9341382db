#include "nextboot/evaluate/internal/shell_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nextboot::evaluate {
namespace {

using Words = std::vector<std::string>;

TEST(ShellWords, Splits) {
  struct Case {
    std::string in;
    Words want;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\r\n ", {}},
      {"ls -l /", {"ls", "-l", "/"}},
      {"  a\tb\r\nc  ", {"a", "b", "c"}},
      {"x'a b'y", {"xa by"}},
      {"a '' b", {"a", "", "b"}},
      {"\"\"", {""}},
      {"''\"\"", {""}},
      {"a 'b c' # note", {"a", "b c"}},
      {"# only a comment", {}},
      {"a # c1\nb #c2\n  # c3\nc", {"a", "b", "c"}},
      {"a#b 'q'#x \"\"#", {"a#b", "q#x", "#"}},
      {"#x\\\nb", {"b"}},  // a backslash in a comment escapes nothing
      {"it\\'s", {"it's"}},
      {"a\\ b \\# \\\\ \\\"", {"a b", "#", "\\", "\""}},
      {"a\\\nb", {"a\nb"}},  // no line continuation
      {"\\x", {"x"}},
      {"'\\n $x \"'", {"\\n $x \""}},
      {"\"\\n \\\\ \\\" ' # $HOME\"", {"n \\ \" ' # $HOME"}},
      {"\"a\"'b'c", {"abc"}},
      {"$x * | ; & < > ~", {"$x", "*", "|", ";", "&", "<", ">", "~"}},
      {"a\vb\fc\xc2\xa0"
       "d",
       {"a\vb\fc\xc2\xa0"
        "d"}},  // other white space is ordinary
      {"\xff \xe2\x82 a\xc3\xa9", {"\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd", "a\xc3\xa9"}},
      {"'\xc0\xaf'", {"\xef\xbf\xbd\xef\xbf\xbd"}},
      {std::string("a\0b", 3), {std::string("a\0b", 3)}},
  };
  for (const Case& c : cases) {
    Words got{"stale"};
    Error err = splitShellWords(c.in, &got);
    EXPECT_FALSE(err) << c.in << ": " << err.text();
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(ShellWords, Errors) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"a \\", "EOF found after escape character"},
      {"\\", "EOF found after escape character"},
      {"a \"b\\", "EOF found after escape character"},
      {"a \"b", "EOF found when expecting closing quote"},
      {"a 'b\\''", "EOF found when expecting closing quote"},
      {"x'", "EOF found when expecting closing quote"},
      {"ok \"", "EOF found when expecting closing quote"},
  };
  for (const Case& c : cases) {
    Words got;
    Error err = splitShellWords(c.in, &got);
    EXPECT_EQ(err.text(), c.want) << c.in;
    EXPECT_TRUE(got.empty()) << c.in;
  }
}

}  // namespace
}  // namespace nextboot::evaluate
