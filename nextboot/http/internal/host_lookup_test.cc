#include "nextboot/http/internal/host_lookup.h"

#include <gtest/gtest.h>

namespace nextboot::http {
namespace {

TEST(BuiltinHostSources, KeepsFilesAndDnsWithTheirActionsInOrder) {
  const std::pair<std::string, std::string> cases[] = {
      {"hosts: files dns\n", "files dns"},
      // Debian with mDNS, Fedora, Ubuntu with systemd-resolved.
      {"hosts:          files mdns4_minimal [NOTFOUND=return] dns myhostname\n", "files dns"},
      {"hosts: files myhostname resolve [!UNAVAIL=return] dns\n", "files dns"},
      {"hosts: dns [NOTFOUND=return] files", "dns [NOTFOUND=return] files"},
      {"hosts: files [ SUCCESS=return NOTFOUND=continue ] mdns dns",
       "files [ SUCCESS=return NOTFOUND=continue ] dns"},
      {"hosts: files[NOTFOUND=return]dns", "files [NOTFOUND=return] dns"},
      // The hosts line among others, with comments and odd spacing.
      {"# hosts: dns\npasswd: files systemd\n  hosts\t:\tdns files # local last\r\n", "dns files"},
      // Only modules of the boot image: the built-in sources still serve.
      {"hosts: resolve [!UNAVAIL=return] sss\n", "files dns"},
      {"hosts:\n", "files dns"},
      // No hosts line: the libc's default applies.
      {"passwd: files\nhostsx: dns\n#hosts: files\n", ""},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(builtinHostSources(text), want) << text;
}

}  // namespace
}  // namespace nextboot::http
