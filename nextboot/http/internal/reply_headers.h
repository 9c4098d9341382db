#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nextboot/base/error.h"

// The header blocks of a reply, taken line by line as curl hands them over
// (the status line included), checked as strictly as HTTP/1.x asks and
// gathered into fields. curl passes on the blocks of interim replies (100
// Continue and the like) as well; each block starts afresh, so the fields
// are those of the final reply.
//
// What is refused, and the cause it gives:
// - a status line without a space ("malformed HTTP response"), whose code
//   is not three characters that read as a number of at least 0
//   ("malformed HTTP status code"), or whose version is not HTTP/D.D
//   ("malformed HTTP version");
// - a first header line that starts with a blank, a header line without a
//   colon ("malformed MIME header ...");
// - more than one Transfer-Encoding, or one that is not "chunked" (HTTP/1.0
//   replies have no transfer coding: theirs is not looked at);
// - Content-Length values that differ, or one that is not a decimal number
//   below 2^63 (no sign, no list): "bad Content-Length". Replies that carry
//   no body (to a HEAD, 1xx, 204, 304) are not held to the second rule,
//   except that the length of a reply to a HEAD must still read.
// - more than kMaxInterim interim replies in a row.
// A line that continues the one before it (it starts with a blank) is
// joined to that field's value with one space.
namespace nextboot::http {

class ReplyHeaders {
 public:
  // Interim replies (1xx but 101) accepted before the final one.
  static constexpr int kMaxInterim = 5;

  enum class Line {
    kField,    // a status line or a header field
    kInterim,  // the blank line that ends an interim reply's block
    kFinal,    // the blank line that ends the final reply's block
  };

  // `head`: the request was a HEAD, whose reply has no body.
  explicit ReplyHeaders(bool head = false) : head_(head) {}
  void setHead(bool head) { head_ = head; }

  // Takes one line, with or without its line end. An error is the cause
  // of the refusal, as a standard HTTP/1.x client words it.
  Error add(std::string_view line, Line* kind);

  // The cause of the refusal of `line` (or of the start of one) where a
  // status line is due but what came is not one that curl takes.
  static Error strayLineCause(std::string_view line);

  // Whether any line has come.
  bool started() const { return started_; }
  // The status code of the block ended last.
  int status() const { return status_; }
  std::vector<std::pair<std::string, std::string>>& fields() { return fields_; }

 private:
  Error statusLine(std::string_view line);
  static Error readStatusLine(std::string_view line, int* status, int* major, int* minor);
  Error headerLine(std::string_view line);
  // The framing headers of the block just ended.
  Error framing() const;

  bool head_ = false;
  bool started_ = false;
  std::vector<std::pair<std::string, std::string>> fields_;
  bool blockStart_ = true;   // the next line is a status line
  bool firstField_ = false;  // the next line is the block's first header line
  bool lastKept_ = false;    // the last header line went into fields_
  int status_ = 0;
  int major_ = 1, minor_ = 1;
  int interim_ = 0;
};

}  // namespace nextboot::http
