#pragma once

// Evaluation of a configuration's variables, environment values and
// commands into plain text, rendering each text as a template through a
// function of the caller's (the record binds it to its templates, see
// v1_template.h), the splitting of command strings into words, and the
// text forms of JSON values the messages use.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "nextboot/base/error.h"
#include "nextboot/base/string_map.h"
#include "nextboot/json/value.h"

namespace nextboot::evaluate {

// Renders `text` as a template into `*out` (left empty on error).
using RenderFn = std::function<Error(std::string_view text, std::string* out)>;

// Every variable becomes a rendered text: a list is first joined by spaces
// in its elements' default text form; another kind that is not a text
// fails with "Unsupported type: TYPE LITERAL". Taken in no fixed order.
Error renderVars(std::map<std::string, json::Value>& vars, const RenderFn& render);

// Every value is replaced by its rendering, in no fixed order.
Error renderEnv(StringMap& env, const RenderFn& render);

// Every text entry is rendered and split into words (a list of texts);
// then every word of every list entry is rendered from its default text
// form. Other entries stay as they are.
Error renderCommands(std::vector<json::Value>& commands, const RenderFn& render);

// The words of a command entry: the default text form of each element of
// a list, in order; no words for any other value (null included).
std::vector<std::string> interfaceToStringArray(const json::Value& v);

// Each word as a string value, in order.
json::List stringToInterfaceArray(const std::vector<std::string>& words);

// The name of a value's type as the error texts print it: "float64",
// "bool", "string", "[]interface {}", "map[string]interface {}", "<nil>".
std::string typeName(const json::Value& v);

// A value in literal syntax: 5, true, "s", []interface {}{1, "x"},
// map[string]interface {}{"a":true}; null alone is "<nil>", inside a
// list or map "interface {}(nil)".
std::string literalSyntax(const json::Value& v);

}  // namespace nextboot::evaluate
