#pragma once

#include <string>
#include <vector>

#include "nextboot/json/value.h"

namespace nextboot {

// The words of a command entry: the default text form of each element of
// a list, in order; no words for any other value (null included).
std::vector<std::string> interfaceToStringArray(const Value& v);

// Each word as a string value, in order.
List stringToInterfaceArray(const std::vector<std::string>& words);

// The name of a value's type as the error texts print it: "float64",
// "bool", "string", "[]interface {}", "map[string]interface {}", "<nil>".
std::string typeName(const Value& v);

// A value in literal syntax: 5, true, "s", []interface {}{1, "x"},
// map[string]interface {}{"a":true}; null alone is "<nil>", inside a
// list or map "interface {}(nil)".
std::string literalSyntax(const Value& v);

}  // namespace nextboot
