/*
 * Parses the text of an nsswitch.conf down to the host sources that need no shared library, then
 * installs the result through __nss_configure_lookup. The parser touches no file, so it can be run
 * on plain text; the loader reads the file and passes its text on. An empty parse result means
 * that nothing is installed.
 */
#include "nextboot/http/internal/host_lookup.h"

#include <fcntl.h>
#include <nss.h>
#include <unistd.h>

#include <cerrno>

namespace nextboot::http {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

std::string builtinHostSources(std::string_view text) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Cut before the name is looked at: "#hosts: files" becomes an empty line and is skipped.
    line = line.substr(0, line.find('#'));
    size_t b = 0;
    while (b < line.size() && isSpace(line[b])) ++b;
    line.remove_prefix(b);
    if (!line.starts_with("hosts")) continue;
    size_t colon = 5;
    while (colon < line.size() && isSpace(line[colon])) ++colon;
    // In "hostsx: dns" the scan stops at the x, so the line is passed over.
    if (colon >= line.size() || line[colon] != ':') continue;
    line.remove_prefix(colon + 1);

    // Sources and bracketed action lists, which belong to the source
    // before them (and may hold spaces).
    std::string out;
    bool keep = false;
    size_t i = 0;
    while (i < line.size()) {
      if (isSpace(line[i])) {
        ++i;
        continue;
      }
      size_t j = i;
      if (line[i] == '[') {
        j = line.find(']', i);
        // A list that is never closed runs to the end of the line.
        j = j == std::string_view::npos ? line.size() : j + 1;
      } else {
        while (j < line.size() && !isSpace(line[j]) && line[j] != '[') ++j;
      }
      std::string_view word = line.substr(i, j - i);
      // A bracketed list leaves keep as its source set it: after mdns4_minimal, [NOTFOUND=return]
      // is dropped too.
      if (word.front() != '[') keep = word == "files" || word == "dns";
      if (keep) {
        if (!out.empty()) out += ' ';
        out += word;
      }
      i = j;
    }
    return out.empty() ? "files dns" : out;
  }
  return "";
}

void useBuiltinHostSources() {
  int fd = ::open("/etc/nsswitch.conf", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string text;
  char buf[4096];
  // A configuration file of a few lines; more than 1 MiB is not one.
  while (text.size() < (1u << 20)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::string sources = builtinHostSources(text);
  if (sources.empty()) return;
  __nss_configure_lookup("hosts", sources.c_str());
}

}  // namespace nextboot::http
