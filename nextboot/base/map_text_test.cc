#include "nextboot/base/map_text.h"

#include <gtest/gtest.h>

namespace nextboot {
namespace {

TEST(MapText, TextsInKeyOrder) {
  EXPECT_EQ(mapText(StringMap{{"url", "u"}, {"name", "/tmp/x"}}), "map[name:/tmp/x url:u]");
  EXPECT_EQ(mapText(StringMap{{"quiet", ""}, {"a", "1"}}), "map[a:1 quiet:]");
  EXPECT_EQ(mapText(StringMap{}), "map[]");
}

}  // namespace
}  // namespace nextboot
