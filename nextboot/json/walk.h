#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "nextboot/json/value.h"

namespace nextboot::json {

// Visits `root` and every value inside it in order (lists by index, maps by
// key), with a stack of its own rather than the call stack: documents may
// nest thousands of levels deep. `depth` counts the lists and maps around a
// place, 0 for `root` itself. The visitor has:
//
//   bool scalar(const Value& v, size_t depth);  a null, bool, number or
//       string.
//   bool enter(bool list, size_t size, size_t depth);  a list (or a map),
//       before its `size` members.
//   void item(size_t index, size_t depth);  before the element `index` of
//       a list (`depth` is the element's).
//   void member(const std::string& key, size_t index, size_t depth);
//       before the member `index` of a map (likewise).
//   void leave(bool list, size_t size, size_t depth);  after a list's or a
//       map's members.
//
// false from scalar or enter ends the walk. The visitor is taken by value:
// a copy of its own keeps its references in registers while the walk
// writes text.
template <typename Visitor>
void walk(const Value& root, Visitor visit) {
  struct Level {
    const List* list;  // one of list and map is set
    const Map* map;
    size_t index;  // of the next member
    Map::const_iterator it;
  };
  std::vector<Level> stack;
  const Value* v = &root;
  for (;;) {
    switch (v->type()) {
      case Value::Type::kList: {
        const List& l = v->asList();
        if (!visit.enter(true, l.size(), stack.size())) return;
        stack.push_back({&l, nullptr, 0, {}});
        break;
      }
      case Value::Type::kMap: {
        const Map& m = v->asMap();
        if (!visit.enter(false, m.size(), stack.size())) return;
        stack.push_back({nullptr, &m, 0, m.begin()});
        break;
      }
      default:
        if (!visit.scalar(*v, stack.size())) return;
    }
    // On to the next value, leaving the lists and maps that are done.
    for (;;) {
      if (stack.empty()) return;
      Level& top = stack.back();
      if (top.list && top.index < top.list->size()) {
        visit.item(top.index, stack.size());
        v = &(*top.list)[top.index++];
        break;
      }
      if (top.map && top.it != top.map->end()) {
        visit.member(top.it->first, top.index++, stack.size());
        v = &top.it->second;
        ++top.it;
        break;
      }
      const bool list = top.list != nullptr;
      const size_t size = top.index;
      stack.pop_back();
      visit.leave(list, size, stack.size());
    }
  }
}

}  // namespace nextboot::json
