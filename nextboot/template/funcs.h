#pragma once

// The built-in functions of the template language, with the signatures
// that decide how their arguments are evaluated and counted.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nextboot/template/value.h"

namespace nextboot::tmpl {

// How an argument is taken: as any value (kept as it is), as a value to
// print, or as a string (checked).
enum class Param : uint8_t { Value, Any, String };

enum class Builtin : uint8_t {
  And,
  Call,
  Eq,
  Ge,
  Gt,
  Html,
  Index,
  Js,
  Le,
  Len,
  Lt,
  Ne,
  Not,
  Or,
  Print,
  Printf,
  Println,
  Slice,
  Urlquery,
  User,
};

struct Signature {
  int numIn;      // declared parameters (the variadic one counts once)
  bool variadic;  // the last parameter takes any number of arguments
  Param fixed[2];
  Param rest;
};

// The built-in of that name, or false.
bool findBuiltin(std::string_view name, Builtin* b);
const Signature& signatureOf(Builtin b);

// Calls a built-in (not and/or, which the executor evaluates lazily).
// On failure returns false with the description in `*err`.
bool callBuiltin(Builtin b, std::span<TValue> args, TValue* out, std::string* err);

}  // namespace nextboot::tmpl
