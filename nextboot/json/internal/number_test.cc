/*
 * Checks the number writer against exact texts, reads each text back, and then probes the reader
 * at both ends of the range of a double. Numbers too large must be refused, while those too small
 * must succeed as a zero that keeps its sign.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "nextboot/json/internal/number.h"

namespace nextboot::json {
namespace {

TEST(JsonNumber, ShortestEcmaScriptForm) {
  const struct {
    double d;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {100, "100"},
      {123.456, "123.456"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {999999999999999999999.0, "1e+21"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {0.000001, "0.000001"},
      {0.000025, "0.000025"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {5e-324, "5e-324"},
      {9007199254740993.0, "9007199254740992"},
      {12345678.9, "12345678.9"},
  };
  for (const auto& c : cases) {
    std::string s;
    ASSERT_TRUE(json::appendNumber(s, c.d)) << c.want;
    EXPECT_EQ(s, c.want);
    double back = 0;
    ASSERT_TRUE(json::parseNumber(s, &back)) << s;
    // Zero and -0 compare equal here, so only the text comparison above tells them apart.
    EXPECT_EQ(back, c.d) << s;
  }
  std::string s;
  EXPECT_FALSE(json::appendNumber(s, std::numeric_limits<double>::infinity()));
  EXPECT_EQ(s, "");
}

TEST(JsonNumber, OutOfRange) {
  // Starts at 1, so a zero seen below must have been written by parseNumber.
  double d = 1;
  EXPECT_FALSE(json::parseNumber("1e400", &d));
  // Exactly halfway between the largest double and 2^1024, negated: the tie rounds out of range.
  EXPECT_FALSE(json::parseNumber(
      "-1797693134862315807937289714053034150799341327100378269361737789804449682927647"
      "50946649017977587207096330286416692887910946555547851940402630657488671505820681"
      "90890200070838367627385484581771153176447573027006985557136695962284291481986083"
      "4936475292719074168444365510704342711559699508093042880177904174497792",
      &d));
  // The first significant digit stands at 10^-4, and -4 + 313 = 309 is positive, hence overflow.
  EXPECT_FALSE(json::parseNumber("0.0001e313", &d));
  ASSERT_TRUE(json::parseNumber("1e-400", &d));
  EXPECT_EQ(d, 0.0);
  ASSERT_TRUE(json::parseNumber("-12345e-330", &d));
  EXPECT_TRUE(d == 0 && std::signbit(d));
  // Here 5 - 329 = -324, so it counts as underflow despite the six-digit integer part.
  ASSERT_TRUE(json::parseNumber("100000e-329", &d));
  EXPECT_EQ(d, 0.0);
  ASSERT_TRUE(json::parseNumber("1.7976931348623158e308", &d));
  EXPECT_EQ(d, 1.7976931348623157e308);
}

}  // namespace
}  // namespace nextboot::json
