/*
 * Takes the lines of a reply's header blocks one at a time and refuses those whose framing would
 * be ambiguous. add() strips the line end and routes the line: the first of a block to the status
 * line parser, later ones to headerLine(), and the blank one to framing(), which judges the
 * gathered fields as a whole. The fields are cleared only when the next status line comes, so
 * those of the block just ended stay readable.
 */
#include "nextboot/http/internal/reply_headers.h"

#include <algorithm>

#include "nextboot/base/quote.h"
#include "nextboot/http/url.h"

namespace nextboot::http {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

Error badString(std::string_view what, std::string_view value) {
  return Error(std::string(what) + " " + quote(value));
}

// A three-character status code: an optional sign, then digits.
bool readStatus(std::string_view code, int* out) {
  // The caller has checked that there are three characters, so code[0] exists. "-01" reads as -1,
  // which the caller refuses, while "-00" reads as 0 and passes.
  size_t i = 0;
  bool negative = false;
  if (code[0] == '+' || code[0] == '-') {
    negative = code[0] == '-';
    i = 1;
  }
  int n = 0;
  for (; i < code.size(); ++i) {
    if (!isDigit(code[i])) return false;
    n = n * 10 + (code[i] - '0');
  }
  *out = negative ? -n : n;
  return true;
}

// "HTTP/1.1", "HTTP/1.0" or any other "HTTP/D.D".
bool readVersion(std::string_view v, int* major, int* minor) {
  // The size is tested first, which keeps the indexes 5 to 7 within the text.
  if (v.size() != 8 || !v.starts_with("HTTP/") || v[6] != '.' || !isDigit(v[5]) || !isDigit(v[7])) {
    return false;
  }
  *major = v[5] - '0';
  *minor = v[7] - '0';
  return true;
}

// A Content-Length value: decimal digits only, below 2^63.
bool readLength(std::string_view v) {
  if (v.empty()) return false;
  unsigned long long n = 0;
  for (char c : v) {
    if (!isDigit(c)) return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n >= (1ull << 63)) return false;
  }
  return true;
}

}  // namespace

Error ReplyHeaders::add(std::string_view line, Line* kind) {
  *kind = Line::kField;
  started_ = true;
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (blockStart_) {
    blockStart_ = false;
    // Drops the fields of an interim reply before the next block adds its own.
    fields_.clear();
    firstField_ = true;
    return statusLine(line);
  }
  if (!line.empty()) return headerLine(line);

  // Runs for interim blocks too, and before they are counted, so conflicting lengths in a 100
  // reply are the cause given.
  if (Error err = framing()) return err;
  blockStart_ = true;
  // 101 Switching Protocols is final: nothing else follows it.
  if (status_ >= 100 && status_ <= 199 && status_ != 101) {
    // The count is not reset between blocks: five interim replies pass and the sixth is refused.
    if (++interim_ > kMaxInterim) {
      return Error("net/http: too many 1xx informational responses");
    }
    *kind = Line::kInterim;
    return {};
  }
  *kind = Line::kFinal;
  return {};
}

Error ReplyHeaders::statusLine(std::string_view line) {
  return readStatusLine(line, &status_, &major_, &minor_);
}

Error ReplyHeaders::readStatusLine(std::string_view line, int* status, int* major, int* minor) {
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return badString("malformed HTTP response", line);
  std::string_view proto = line.substr(0, space);
  std::string_view rest = line.substr(space + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  std::string_view code = rest.substr(0, rest.find(' '));
  // The code is judged before the version: " HTTP/1.1 200 OK" has an empty version and the code
  // "HTTP/1.1", so the cause names the status code.
  if (code.size() != 3 || !readStatus(code, status) || *status < 0) {
    return badString("malformed HTTP status code", code);
  }
  if (!readVersion(proto, major, minor)) return badString("malformed HTTP version", proto);
  return {};
}

Error ReplyHeaders::strayLineCause(std::string_view line) {
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  int status = 0, major = 0, minor = 0;
  if (Error err = readStatusLine(line, &status, &major, &minor)) return err;
  // The line reads well by the rules above, yet the caller reports it as stray, so it is quoted
  // whole.
  return badString("malformed HTTP response", line);
}

Error ReplyHeaders::headerLine(std::string_view line) {
  const bool first = firstField_;
  firstField_ = false;
  // add() passes on no empty line, so front() is valid here.
  if (isBlank(line.front())) {
    if (first) return Error("malformed MIME header initial line: " + std::string(line));
    // Folded onto the field before it, after one space (none before the
    // first word of a value).
    std::string_view more = trim(line);
    if (lastKept_ && !fields_.empty()) {
      std::string& value = fields_.back().second;
      if (!value.empty()) value += ' ';
      value += more;
    }
    return {};
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    return Error("malformed MIME header: missing colon: " + quote(line));
  }
  // The name is not trimmed: "Content-Length : 3" gives a name that ends in a blank and does not
  // count as a length.
  std::string_view name = line.substr(0, colon);
  std::string_view value = trim(line.substr(colon + 1));
  // A field without a name is dropped, with its continuation lines.
  lastKept_ = !name.empty();
  if (lastKept_) fields_.emplace_back(std::string(name), std::string(value));
  return {};
}

Error ReplyHeaders::framing() const {
  std::vector<std::string> lengths, codings;
  for (const auto& [name, value] : fields_) {
    if (equalFold(name, "Content-Length")) lengths.push_back(value);
    if (equalFold(name, "Transfer-Encoding")) codings.push_back(value);
  }
  // A chunked body is framed by its chunks: a length beside it is ignored.
  if (!codings.empty() && (major_ > 1 || (major_ == 1 && minor_ >= 1))) {
    if (codings.size() != 1) return Error("too many transfer encodings: " + quoteList(codings));
    if (!equalFold(codings[0], "chunked")) {
      return badString("unsupported transfer encoding:", codings[0]);
    }
    return {};
  }
  if (lengths.empty()) return {};
  // Trimmed again, since a folded line holding only blanks leaves a space at the end of the value.
  // The comparison is by text: "5" and "05" differ.
  const std::string_view length = trim(lengths[0]);
  if (std::any_of(lengths.begin() + 1, lengths.end(),
                  [&](const std::string& v) { return trim(v) != length; })) {
    return Error("http: message cannot contain multiple Content-Length headers; got " +
                 quoteList(lengths));
  }
  const bool bodiless = status_ / 100 == 1 || status_ == 204 || status_ == 304;
  // Comes after the comparison, so differing lengths are refused even in a 204.
  if (bodiless && !head_) return {};
  // An empty value announces no length.
  if (!length.empty() && !readLength(length)) return badString("bad Content-Length", length);
  return {};
}

}  // namespace nextboot::http
