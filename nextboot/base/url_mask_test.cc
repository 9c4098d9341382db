#include "nextboot/base/url_mask.h"

#include <gtest/gtest.h>

#include "nextboot/base/quote.h"

namespace nextboot {
namespace {

TEST(MaskPassword, HidesOnlyThePassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://user:secret@host/p?q=a:b@c", "http://user:***@host/p?q=a:b@c"},
      {"https://user@host/", "https://user@host/"},
      {"http://host:8080/a@b", "http://host:8080/a@b"},
      {"http://u:p:q@h", "http://u:***@h"},
      {"file:///etc/a.json", "file:///etc/a.json"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(maskPassword(in), want) << in;
}

TEST(Quote, QuotesLikePercentQ) {
  EXPECT_EQ(quote("a\"b\\c\n\t\x01\x7f"), R"("a\"b\\c\n\t\x01\x7f")");
  EXPECT_EQ(quote("\xff"
                  "é"),
            R"("\xffé")");
  EXPECT_EQ(quoteList({"ls", "-l", "a\"b"}), R"(["ls" "-l" "a\"b"])");
  EXPECT_EQ(quoteList({}), "[]");
}

}  // namespace
}  // namespace nextboot
