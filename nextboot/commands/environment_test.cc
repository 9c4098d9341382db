#include "nextboot/commands/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace nextboot::commands {
namespace {

// Keeps an unset variable (nullopt) apart from an empty one, which the restore must not mix up.
std::optional<std::string> env(const char* name) {
  const char* v = ::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(Environment, OverlayAndRestore) {
  ::setenv("ZT_SET", "before", 1);
  ::setenv("ZT_EMPTY", "", 1);
  ::unsetenv("ZT_UNSET");
  ::setenv("ZT_OTHER", "kept", 1);
  ::setenv("ZT_A", "a=b=c", 1);  // a refused name "ZT_A=b" must not read this

  EnvRecord r = updateCurrentEnv({{"ZT_SET", "new"},
                                  {"ZT_EMPTY", "filled"},
                                  {"ZT_UNSET", ""},
                                  {"ZT_A=b", "x"},
                                  {"", "x"},
                                  {std::string("ZT_N\0UL", 7), "x"},
                                  {"ZT_NULVAL", std::string("a\0b", 3)}},
                                 {});
  EXPECT_EQ(env("ZT_SET"), "new");
  EXPECT_EQ(env("ZT_EMPTY"), "filled");
  EXPECT_EQ(env("ZT_UNSET"), "");
  EXPECT_EQ(env("ZT_A"), "a=b=c");
  // Handed to the C library, the name with a NUL inside would be cut to ZT_N and set that
  // variable.
  EXPECT_EQ(env("ZT_N"), std::nullopt);
  EXPECT_EQ(env("ZT_NULVAL"), std::nullopt);
  EXPECT_EQ(r.saved, (StringMap{{"ZT_EMPTY", ""}, {"ZT_SET", "before"}}));
  EXPECT_EQ(r.wasUnset, (StringMap{{"ZT_UNSET", ""}}));

  EnvRecord back = updateCurrentEnv(r.saved, r.wasUnset);
  EXPECT_EQ(env("ZT_SET"), "before");
  EXPECT_EQ(env("ZT_EMPTY"), "");
  EXPECT_EQ(env("ZT_UNSET"), std::nullopt);
  EXPECT_EQ(env("ZT_OTHER"), "kept");
  EXPECT_EQ(env("ZT_A"), "a=b=c");
  // Every name set back was present during the overlay, and names that are only removed are not
  // recorded.
  EXPECT_TRUE(back.wasUnset.empty());

  for (const char* n : {"ZT_SET", "ZT_EMPTY", "ZT_OTHER", "ZT_A"}) ::unsetenv(n);
}

}  // namespace
}  // namespace nextboot::commands
