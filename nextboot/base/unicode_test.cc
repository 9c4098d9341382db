#include "nextboot/base/unicode.h"

#include <gtest/gtest.h>

#include <string>

#include "nextboot/base/quote.h"

namespace nextboot {
namespace {

// Code points whose class Unicode 13.0.0 settles: some added in that
// version, some only later (and so unassigned here), and the odd ones out
// of each category.
TEST(Unicode, ClassesAreThoseOfVersion13) {
  EXPECT_STREQ(kUnicodeVersion, "13.0.0");
  struct Case {
    char32_t r;
    bool print, letter, digit;
  };
  const Case cases[] = {
      {' ', true, false, false},       {'~', true, false, false},    {0x7F, false, false, false},
      {'z', true, true, false},        {'7', true, false, true},     {0xA0, false, false, false},
      {0xAD, false, false, false},     {0x378, false, false, false}, {0x61C, false, false, false},
      {0x660, true, false, true},      {0x8BE, true, true, false},   {0x870, false, false, false},
      {0xB55, true, false, false},     {0x2160, true, false, false}, {0x2E5D, false, false, false},
      {0xE000, false, false, false},   {0xFFFD, true, false, false}, {0x16FE4, true, false, false},
      {0x1E7E0, false, false, false},  {0x1E950, true, false, true}, {0x1F6D8, false, false, false},
      {0x1FAD0, true, false, false},   {0x3134A, true, true, false}, {0x3134B, false, false, false},
      {0x10FFFF, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isPrintRune(c.r), c.print) << std::hex << static_cast<uint32_t>(c.r);
    EXPECT_EQ(isLetterRune(c.r), c.letter) << std::hex << static_cast<uint32_t>(c.r);
    EXPECT_EQ(isDigitRune(c.r), c.digit) << std::hex << static_cast<uint32_t>(c.r);
  }
  EXPECT_EQ(quote("\u0870\u08be\U0003134A\U0003134B"), "\"\\u0870\u08be\U0003134A\\U0003134b\"");
}

}  // namespace
}  // namespace nextboot
