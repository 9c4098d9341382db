#include "nextboot/base/url_mask.h"

namespace nextboot {
namespace {

constexpr std::string_view kMask = "***";

// The password of the URL authority that begins at `start` of `s`, the URL
// ending at `limit`: [*from, *to) of `s`, or false when there is none.
bool findPassword(std::string_view s, size_t start, size_t limit, size_t* from, size_t* to) {
  std::string_view rest = s.substr(start, limit - start);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return false;
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return false;
  *from = start + colon + 1;
  *to = start + at;
  return true;
}

bool endsUrl(unsigned char c) {
  return c <= ' ' ||
         std::string_view("\"\\<>`{}|^'").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string maskPassword(std::string_view url) {
  size_t scheme = url.find("://");
  size_t from, to;
  if (scheme == std::string_view::npos || !findPassword(url, scheme + 3, url.size(), &from, &to)) {
    return std::string(url);
  }
  std::string out(url.substr(0, from));
  out.append(kMask);
  out.append(url.substr(to));
  return out;
}

std::string maskPasswordsIn(std::string_view text) {
  std::string out;
  size_t done = 0;
  for (size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
    size_t start = at + 3;
    size_t end = start;
    while (end < text.size() && !endsUrl(static_cast<unsigned char>(text[end]))) ++end;
    size_t from, to;
    if (!findPassword(text, start, end, &from, &to)) continue;
    out.append(text.substr(done, from - done));
    out.append(kMask);
    done = to;
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace nextboot
