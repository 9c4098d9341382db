/*
 * Renders variables, environment values and commands in place through the caller's function, and
 * writes JSON values as text for messages. Each render function stops at the first error and
 * returns it unchanged, so entries handled before it stay converted. literalSyntax() has
 * json::walk() drive a LiteralWriter, which appends the pieces to one string as the walk meets
 * them.
 */
#include "nextboot/evaluate/evaluate.h"

#include "nextboot/base/map_order.h"
#include "nextboot/base/quote.h"
#include "nextboot/evaluate/internal/shell_words.h"
#include "nextboot/json/walk.h"
#include "nextboot/template/text_form.h"

namespace nextboot::evaluate {

using json::List;
using json::Value;

namespace {

// Null alone is "<nil>", inside a list or a map "interface {}(nil)".
struct LiteralWriter {
  // A reference, so the text reaches literalSyntax()'s string although the writer itself is passed
  // as a temporary.
  std::string& out;
  bool scalar(const Value& v, size_t depth) {
    switch (v.type()) {
      case Value::Type::kNull:
        out += depth == 0 ? "<nil>" : "interface {}(nil)";
        break;
      case Value::Type::kBool:
        out += v.asBool() ? "true" : "false";
        break;
      case Value::Type::kNumber:
        out += tmpl::formatNumber(v.asNumber());
        break;
      default:  // a string
        appendQuoted(out, v.asString());
    }
    return true;
  }
  bool enter(bool list, size_t, size_t) {
    out += list ? "[]interface {}{" : "map[string]interface {}{";
    return true;
  }
  void item(size_t index, size_t) {
    // The separator goes before each element but the first, so nothing has to be trimmed when the
    // list closes.
    if (index > 0) out += ", ";
  }
  void member(const std::string& key, size_t index, size_t) {
    if (index > 0) out += ", ";
    appendQuoted(out, key);
    out += ':';
  }
  void leave(bool, size_t, size_t) { out += '}'; }
};

}  // namespace

std::vector<std::string> interfaceToStringArray(const Value& v) {
  std::vector<std::string> words;
  if (!v.isList()) return words;
  words.reserve(v.asList().size());
  for (const Value& e : v.asList()) words.push_back(tmpl::defaultText(e));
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
  json::walk(v, LiteralWriter{out});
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
        tmpl::appendDefaultText(joined, e);
        sep = " ";
      }
      // The joined text is stored before rendering, so it stays in the variable if the rendering
      // fails. The list ["-v", 3, true] becomes "-v 3 true", and an empty list becomes "".
      value = Value(std::move(joined));
    }
    if (!value.isString()) {
      return Error("Unsupported type: " + typeName(value) + " " + literalSyntax(value));
    }
    // render() reads a view of the variable's own text, so its output goes to a separate string,
    // which replaces the text only on success.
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
  // The first pass turns every string entry into a word list before the second renders any word,
  // so an error here leaves the original lists unrendered.
  for (Value& entry : commands) {
    if (!entry.isString()) continue;
    std::string rendered;
    if (Error err = render(entry.asString(), &rendered)) return err;
    std::vector<std::string> words;
    // Splitting follows rendering, so spaces and quotes that a template puts in take part in
    // forming the words.
    if (Error err = splitShellWords(rendered, &words)) return err;
    entry = Value(stringToInterfaceArray(words));
  }
  for (Value& entry : commands) {
    if (!entry.isList()) continue;
    // Words split from a string are rendered a second time here. If rendering appended "+", "ls
    // -l" would become "ls -l+", then the words "ls" and "-l+", and finally "ls+" and "-l++".
    for (Value& word : entry.asList()) {
      std::string rendered;
      if (Error err = render(tmpl::defaultText(word), &rendered)) return err;
      // The result is not split again, so a word stays one word even if its rendering contains
      // spaces.
      word = Value(std::move(rendered));
    }
  }
  return {};
}

}  // namespace nextboot::evaluate
