#include "nextboot/download/internal/content_length.h"

namespace nextboot::download {

int64_t contentLength(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->size() > 18) return -1;
  int64_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace nextboot::download
