#pragma once

#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "nextboot/base/error.h"

namespace nextboot {

// How guarded() words what it catches.
struct CaughtTexts {
  // Put before an exception's own text.
  std::string_view prefix = {};
  // For something thrown that is not a std::exception.
  std::string_view other = "unknown failure";
  // For std::bad_alloc, when set: a fixed error needs no memory of its own,
  // where a new text might fail to be made. Unset, bad_alloc is worded as
  // any other exception.
  const Error* outOfMemory = nullptr;
};

// Runs `f`, which returns an Error, and turns anything it throws into an
// error as well. For the places that nothing may leave: a thread's body, a
// callback from C code, a step of the run loop, the edge of a module that
// uses the standard library's throwing parts inside.
template <typename F>
Error guarded(F&& f, const CaughtTexts& texts = {}) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc& e) {
    if (texts.outOfMemory != nullptr) return *texts.outOfMemory;
    return Error(std::string(texts.prefix) + e.what());
  } catch (const std::exception& e) {
    return Error(std::string(texts.prefix) + e.what());
  } catch (...) {
    return Error(std::string(texts.other));
  }
}

}  // namespace nextboot
