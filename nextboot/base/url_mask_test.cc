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

TEST(MaskPassword, EveryUrlInATextByTheSameRule) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a": "http://u:p@h/x", "b": "https://v:q@k?r=ftp://w:s@m"})",
       R"({"a": "http://u:***@h/x", "b": "https://v:***@k?r=ftp://w:***@m"})"},
      // The URL ends at the quote: the "@" beyond it is not the URL's.
      {R"("http://host" "u:p@x")", R"("http://host" "u:p@x")"},
      {"message:[http://u:p@h] x", "message:[http://u:***@h] x"},
      {"no url here: a:b@c", "no url here: a:b@c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(maskPasswordsIn(in), want) << in;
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
