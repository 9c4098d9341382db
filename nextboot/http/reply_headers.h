#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The header fields of a reply, gathered from the header lines that curl
// hands over one at a time. curl passes on the blocks of interim replies
// (100 Continue and the like) and of a proxy's answer to CONNECT as well;
// each block starts afresh, so the fields are those of the last one.
namespace nextboot::http {

class ReplyHeaders {
 public:
  enum class Line {
    kField,  // a status line or a header field (or a line that is neither)
    kEnd,    // the blank line that ends a block
  };
  // Takes one line, with or without its line end. A field's name and value
  // are split at the first colon, the blanks around the value dropped.
  Line add(std::string_view line);
  // Drops the fields of the block just ended: it was not the final reply.
  void restart();

  std::vector<std::pair<std::string, std::string>>& fields() { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
  bool blockStart_ = true;
};

}  // namespace nextboot::http
