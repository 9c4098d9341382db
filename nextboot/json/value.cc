#include "nextboot/json/value.h"

namespace nextboot::json {

void Value::destroyChildren() noexcept {
  // Every nested list or map is moved out to `pending` before its parent
  // goes, so each destructor below sees at most empty containers.
  std::vector<Value> pending;
  auto takeChildren = [&pending](Value& parent) {
    if (auto* l = std::get_if<List>(&parent.v)) {
      for (Value& child : *l) {
        if (child.hasChildren()) pending.push_back(std::move(child));
      }
      l->clear();
    } else if (auto* m = std::get_if<Map>(&parent.v)) {
      for (auto& [key, child] : *m) {
        if (child.hasChildren()) pending.push_back(std::move(child));
      }
      m->clear();
    }
  };
  takeChildren(*this);
  while (!pending.empty()) {
    Value next = std::move(pending.back());
    pending.pop_back();
    takeChildren(next);
  }
}

}  // namespace nextboot::json
