#pragma once

// The built-in functions of the template language, with the signatures
// that decide how their arguments are evaluated and counted.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nextboot/base/error.h"
#include "nextboot/template/value.h"

namespace nextboot::tmpl {

// How an argument is taken: as any value (kept as it is), as a value to
// print, or as a string (checked).
enum class Param : uint8_t { Value, Any, String };

struct Signature {
  int numIn;      // declared parameters (the variadic one counts once)
  bool variadic;  // the last parameter takes any number of arguments
  Param fixed[2];
  Param rest;
};

// One built-in function: adding one is adding its line to the table in
// funcs.cc.
struct Builtin {
  std::string_view name;
  Signature signature;
  // How a call is carried out: through `call`, or by the executor itself
  // for and/or, which evaluate their arguments lazily.
  enum Eval : uint8_t { kCall, kAnd, kOr } eval;
  // Whether it prints its arguments, which may recurse over deep data.
  bool prints;
  // Computes the result into `*out` from the evaluated arguments; fails
  // with the description of the failure. Null for and/or.
  Error (*call)(std::span<TValue> args, TValue* out);
};

// The built-in functions, in byte order of their names.
std::span<const Builtin> builtins();
// The built-in named `name`, or null.
const Builtin* findBuiltin(std::string_view name);

// The signature of the functions that the caller offers: one string in.
extern const Signature kStringFunc;

}  // namespace nextboot::tmpl
