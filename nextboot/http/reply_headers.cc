/*
 * Collects header fields line by line and tells the caller when a block ends. After kEnd the
 * caller calls restart() if another block is to follow.
 */
#include "nextboot/http/reply_headers.h"

namespace nextboot::http {

ReplyHeaders::Line ReplyHeaders::add(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return Line::kEnd;
  const bool first = blockStart_;
  blockStart_ = false;
  // Only the first line after construction or restart() counts as a status line; a later one
  // starting with "HTTP/" clears nothing.
  if (first && line.rfind("HTTP/", 0) == 0) {
    fields_.clear();
    return Line::kField;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return Line::kField;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  fields_.emplace_back(std::string(name), std::string(value));
  return Line::kField;
}

void ReplyHeaders::restart() {
  fields_.clear();
  blockStart_ = true;
}

}  // namespace nextboot::http
