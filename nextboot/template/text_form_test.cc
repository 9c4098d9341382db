/*
 * Checks the text form of numbers, of mixed values and of very deep nesting. Expected strings are
 * compared whole, so spacing, key order and sign all count.
 */
#include "nextboot/template/text_form.h"

#include <gtest/gtest.h>

namespace nextboot::tmpl {
namespace {

using json::List;
using json::Map;
using json::Value;

// The inputs sit on both sides of each switch in notation: 999999.5 and 1000000, 0.0001 and
// 0.00001. The extremes, 5e-324 and the largest double, exercise three-digit exponents.
TEST(TextFormTest, Numbers) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {42, "42"},
      {100000, "100000"},
      {123456, "123456"},
      {123456.5, "123456.5"},
      {999999.5, "999999.5"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {123456789, "1.23456789e+08"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.5, "-2.5"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {1e21, "1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-1e-7, "-1e-07"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatNumber(c.in), c.want) << c.in;
}

TEST(TextFormTest, Values) {
  Value v = List{Value(),
                 true,
                 1000000,
                 "a b",
                 List{},
                 Map{},
                 List{false, List{1}},
                 Map{{"b", 1}, {"a", "x"}, {"B", Value()}}};
  EXPECT_EQ(defaultText(v), "[<nil> true 1e+06 a b [] map[] [false [1]] map[B:<nil> a:x b:1]]");
  EXPECT_EQ(defaultText(Value("plain")), "plain");
  // Keys sort by bytes, so high bytes come after ASCII.
  EXPECT_EQ(defaultText(Value(Map{{"\xc3\xa9", 1}, {"z", 2}})), "map[z:2 \xc3\xa9:1]");
}

TEST(TextFormTest, DeepValuesDoNotExhaustTheStack) {
  // As deep as the JSON reader takes a document.
  constexpr int kDepth = 10000;
  // Built without copies (an initializer list would copy each level).
  Value list = List{};
  Value map = Map{};
  // Starts at 1 because the empty list and map made above are already the innermost level.
  for (int i = 1; i < kDepth; ++i) {
    List l;
    // Moved, so each level takes over the one before it instead of copying the whole nest.
    l.push_back(std::move(list));
    list = Value(std::move(l));
    Map m;
    m.emplace("k", std::move(map));
    map = Value(std::move(m));
  }
  EXPECT_EQ(defaultText(list), std::string(kDepth, '[') + std::string(kDepth, ']'));
  std::string want;
  for (int i = 1; i < kDepth; ++i) want += "map[k:";
  // The innermost map closes itself in "map[]", which leaves kDepth - 1 brackets.
  want += "map[]" + std::string(kDepth - 1, ']');
  EXPECT_EQ(defaultText(map), want);
}

}  // namespace
}  // namespace nextboot::tmpl
