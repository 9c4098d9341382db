/*
 * Renders a configuration's variables, environment values and commands as templates, rewriting
 * them in place in V1, and prints JSON values in literal syntax for error texts. The three Config
 * methods share evaluateAsTemplate and differ in scope: variables render with kScopeNone, the
 * other two with kScopeAll. Since that wider scope exposes the variables, evaluateVars has to run
 * first if environment and commands are to see rendered variables. A method stops at its first
 * error, and entries handled before it keep their new form.
 */
#include "nextboot/evaluate.h"

#include "nextboot/base/map_order.h"

#include "nextboot/base/quote.h"
#include "nextboot/commands/shell_words.h"
#include "nextboot/template/text_form.h"
#include "nextboot/v1.h"

namespace nextboot {

namespace {

constexpr TemplateScope kScopeAll = kScopeVars | kScopeFiles;

// Recurses for each list element and map value, appending to one string; `nested` affects the text
// of null alone.
void appendLiteral(std::string& out, const Value& v, bool nested) {
  if (v.isNull()) {
    out += nested ? "interface {}(nil)" : "<nil>";
  } else if (v.isBool()) {
    out += v.asBool() ? "true" : "false";
  } else if (v.isNumber()) {
    out += formatNumber(v.asNumber());
  } else if (v.isString()) {
    appendQuoted(out, v.asString());
  } else if (v.isList()) {
    out += "[]interface {}{";
    const char* sep = "";
    for (const Value& e : v.asList()) {
      out += sep;
      appendLiteral(out, e, true);
      sep = ", ";
    }
    out += '}';
  } else {
    out += "map[string]interface {}{";
    const char* sep = "";
    for (const auto& [k, e] : v.asMap()) {
      out += sep;
      appendQuoted(out, k);
      out += ':';
      appendLiteral(out, e, true);
      sep = ", ";
    }
    out += '}';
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
  appendLiteral(out, v, false);
  return out;
}

Error Config::evaluateVars() {
  if (!V1) return {};
  // Taken in no fixed order: with several faulty variables, which error is
  // reported is a matter of chance, as for the environment below.
  for (auto it : randomOrder(V1->Vars)) {
    Value& value = it->second;
    // Joining comes before the type check, so a list passes it as text. The joined text is stored
    // even if rendering then fails: the list {"{{", 1} is left as "{{ 1".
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
    if (!value.isString()) {
      return Error("Unsupported type: " + typeName(value) + " " + literalSyntax(value));
    }
    std::string rendered;
    // The template text is the stored value itself, so the result goes to a separate string and
    // replaces it only on success.
    if (Error err = evaluateAsTemplate(value.asString(), kScopeNone, &rendered)) return err;
    value.asString() = std::move(rendered);
  }
  return {};
}

Error Config::evaluateEnv() {
  if (!V1) return {};
  for (auto it : randomOrder(V1->Env)) {
    std::string& value = it->second;
    std::string rendered;
    if (Error err = evaluateAsTemplate(value, kScopeAll, &rendered)) return err;
    value = std::move(rendered);
  }
  return {};
}

Error Config::evaluateCommands() {
  if (!V1) return {};
  std::vector<Value>& commands = V1->Commands;
  for (Value& entry : commands) {
    if (!entry.isString()) continue;
    std::string rendered;
    if (Error err = evaluateAsTemplate(entry.asString(), kScopeAll, &rendered)) return err;
    std::vector<std::string> words;
    if (Error err = splitShellWords(rendered, &words)) return err;
    entry = Value(stringToInterfaceArray(words));
  }
  // Runs after the pass above has turned text entries into lists, so their words are rendered a
  // second time here, while entries given as lists are rendered once.
  for (Value& entry : commands) {
    if (!entry.isList()) continue;
    for (Value& word : entry.asList()) {
      std::string rendered;
      if (Error err = evaluateAsTemplate(defaultText(word), kScopeAll, &rendered)) return err;
      word = Value(std::move(rendered));
    }
  }
  return {};
}

}  // namespace nextboot
