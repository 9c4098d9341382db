/*
 * Compares escaped texts and whole encoded forms with exact literals.
 */
#include "nextboot/http/form.h"

#include <gtest/gtest.h>

namespace nextboot::http {
namespace {

TEST(FormTest, EscapesEveryByteButTheUnreserved) {
  // The NUL case passes its length, since a plain literal would end at "a".
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a&b = c~d", "a%26b+%3D+c~d"},
      {"x+&=%\n/:*~-_.", "x%2B%26%3D%25%0A%2F%3A%2A~-_."},
      {"\xC3\xA9", "%C3%A9"},
      {"error: Action URL key not found", "error%3A+Action+URL+key+not+found"},
      {std::string("a\0b", 3), "a%00b"},
      {"AZaz09", "AZaz09"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeFormText(c.in), c.want) << c.in;
}

TEST(FormTest, SortsNamesAndRepeatsMultipleValues) {
  EXPECT_EQ(encodeForm({}), "");
  EXPECT_EQ(encodeForm({{"message", {"a&b = c~d"}}, {"debug.config", {"{\n}"}}}),
            "debug.config=%7B%0A%7D&message=a%26b+%3D+c~d");
  // "a b" sorts before "b", whose values keep their order 2, 1. An empty value still gives "a+b=",
  // while a name without values gives nothing.
  EXPECT_EQ(encodeForm({{"b", {"2", "1"}}, {"a b", {""}}, {"empty", {}}}), "a+b=&b=2&b=1");
}

}  // namespace
}  // namespace nextboot::http
