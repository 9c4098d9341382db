/*
 * Rewrites variables, environment values and commands in place through a caller's render function,
 * and gives the text forms of JSON values used in messages. List elements that are not texts pass
 * through the default text form on the way, while literalSyntax serves the error for a variable of
 * an unsupported kind. The render functions return at the first error without undoing earlier
 * entries, so after a failure the container may be partly rewritten.
 */
#include "nextboot/evaluate/evaluate.h"

#include "nextboot/base/map_order.h"
#include "nextboot/base/quote.h"
#include "nextboot/evaluate/shell_words.h"
#include "nextboot/template/text_form.h"

namespace nextboot {

namespace {

// Nesting is followed with a stack of our own: documents may nest
// thousands of levels deep.
void appendLiteral(std::string& out, const Value& root) {
  // An open container on the way down to the current value. Exactly one of `list` and `map` is
  // set; `index` counts the children already started, and `it` is the next entry of a map.
  struct Level {
    const List* list;
    const Map* map;
    size_t index;
    Map::const_iterator it;
  };
  std::vector<Level> stack;
  const Value* v = &root;
  for (;;) {
    switch (v->type()) {
      case Value::Type::kNull:
        out += stack.empty() ? "<nil>" : "interface {}(nil)";
        break;
      case Value::Type::kBool:
        out += v->asBool() ? "true" : "false";
        break;
      case Value::Type::kNumber:
        out += formatNumber(v->asNumber());
        break;
      case Value::Type::kString:
        appendQuoted(out, v->asString());
        break;
      case Value::Type::kList:
        out += "[]interface {}{";
        stack.push_back({&v->asList(), nullptr, 0, {}});
        break;
      case Value::Type::kMap:
        out += "map[string]interface {}{";
        stack.push_back({nullptr, &v->asMap(), 0, v->asMap().begin()});
        break;
    }
    // On to the next value, closing the containers that are done.
    for (;;) {
      // A root that is no container ends here at once; otherwise the walk ends when the root's
      // closing brace has emptied the stack.
      if (stack.empty()) return;
      Level& top = stack.back();
      if (top.list && top.index < top.list->size()) {
        if (top.index > 0) out += ", ";
        // The position moves on before the child is written, because a container child is pushed
        // onto `stack`, which may reallocate and leave `top` dangling.
        v = &(*top.list)[top.index++];
        break;
      }
      if (top.map && top.it != top.map->end()) {
        if (top.index++ > 0) out += ", ";
        appendQuoted(out, top.it->first);
        out += ':';
        v = &top.it->second;
        ++top.it;
        break;
      }
      // Reached when the container has no children left. The loop then goes on with its parent, so
      // a map holding one empty list closes with "}}" in one go.
      out += '}';
      stack.pop_back();
    }
  }
}

}  // namespace

std::vector<std::string> interfaceToStringArray(const Value& v) {
  std::vector<std::string> words;
  if (!v.isList()) return words;
  words.reserve(v.asList().size());
  for (const Value& e : v.asList()) words.push_back(defaultText(e));
  return words;
}

List stringToInterfaceArray(const std::vector<std::string>& words) {
  List list;
  list.reserve(words.size());
  for (const std::string& w : words) list.emplace_back(w);
  return list;
}

std::string typeName(const Value& v) {
  if (v.isNull()) return "<nil>";
  if (v.isBool()) return "bool";
  if (v.isNumber()) return "float64";
  if (v.isString()) return "string";
  if (v.isList()) return "[]interface {}";
  return "map[string]interface {}";
}

std::string literalSyntax(const Value& v) {
  std::string out;
  appendLiteral(out, v);
  return out;
}

Error renderVars(std::map<std::string, Value>& vars, const RenderFn& render) {
  // Taken in no fixed order: with several faulty variables, which error is
  // reported is a matter of chance, as for the environment below.
  for (auto it : randomOrder(vars)) {
    Value& value = it->second;
    if (value.isList()) {
      std::string joined;
      const char* sep = "";
      for (const Value& e : value.asList()) {
        joined += sep;
        appendDefaultText(joined, e);
        sep = " ";
      }
      value = Value(std::move(joined));
    }
    // Lists are text by now, so null, booleans, numbers and maps fail here.
    if (!value.isString()) {
      return Error("Unsupported type: " + typeName(value) + " " + literalSyntax(value));
    }
    std::string rendered;
    if (Error err = render(value.asString(), &rendered)) return err;
    value.asString() = std::move(rendered);
  }
  return {};
}

Error renderEnv(StringMap& env, const RenderFn& render) {
  for (auto it : randomOrder(env)) {
    std::string& value = it->second;
    std::string rendered;
    if (Error err = render(value, &rendered)) return err;
    value = std::move(rendered);
  }
  return {};
}

Error renderCommands(std::vector<Value>& commands, const RenderFn& render) {
  for (Value& entry : commands) {
    if (!entry.isString()) continue;
    std::string rendered;
    if (Error err = render(entry.asString(), &rendered)) return err;
    std::vector<std::string> words;
    // Splitting follows rendering, so spaces and quotes that a template inserts also shape the
    // words.
    if (Error err = splitShellWords(rendered, &words)) return err;
    entry = Value(stringToInterfaceArray(words));
  }
  for (Value& entry : commands) {
    if (!entry.isList()) continue;
    for (Value& word : entry.asList()) {
      std::string rendered;
      // Words that are not texts become texts here, even with no template in them: 1000000 turns
      // into "1e+06".
      if (Error err = render(defaultText(word), &rendered)) return err;
      word = Value(std::move(rendered));
    }
  }
  return {};
}

}  // namespace nextboot
