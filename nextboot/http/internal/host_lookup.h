#pragma once

#include <string>
#include <string_view>

// Host name lookups of the static client. Its libc resolves names through
// the "files" (/etc/hosts) and "dns" (/etc/resolv.conf) sources it holds
// itself; any other source that nsswitch.conf names would be loaded as a
// shared library of the boot image, made for another libc.
namespace nextboot::http {

// The "hosts" line of an nsswitch.conf text reduced to the sources "files"
// and "dns", each with the actions written after it, in their order:
// "files mdns4_minimal [NOTFOUND=return] dns" gives "files dns". "" when
// the text has no "hosts" line; "files dns" when the line names neither.
std::string builtinHostSources(std::string_view nsswitch);

// Makes every later host lookup of the process use only the built-in
// sources, in the order that /etc/nsswitch.conf gives them. Without that
// file the libc's default (/etc/hosts, then DNS) stays. Call it before the
// first lookup.
void useBuiltinHostSources();

}  // namespace nextboot::http
