#pragma once

// Room for the engine's recursion. Parsing and running a template recurse
// over its nesting, its template calls and the data it prints. Work starts
// on the caller's stack within a small budget; work that needs more runs
// again from the start on a stack of its own, on a thread that the caller
// waits for. A run that recurses deeper still goes on, from where it is, on
// a further stack, and so on up to a bound. Each stack is used only up to a
// limit, which leaves room below it for what recurses without checking
// (printing a value or a node) and keeps every stack small enough for the
// address sanitizer to unwind.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace nextboot::tmpl {

// Thrown inside the engine when work on the caller's stack needs more than
// the budget; it never leaves the engine.
struct StackExhausted {};

class StackLimit {
 public:
  StackLimit() = default;
  // A limit `budget` bytes below the calling frame, on the caller's stack
  // (`stacks` 0) or on the engine's own stack number `stacks`; `used` is
  // what the engine's own stacks may use in all, this one included.
  static StackLimit belowHere(size_t budget, int stacks, size_t used = 0);

  // Whether the calling frame is past the limit (the stack grows down).
  bool reached() const { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < limit_; }
  // Whether this is one of the engine's own stacks.
  bool own() const { return stacks_ > 0; }
  // How many of its own stacks the engine holds, this one included.
  int stacks() const { return stacks_; }
  // How much of its own stacks the engine may use in all, this one
  // included.
  size_t used() const { return used_; }

 private:
  uintptr_t limit_ = 0;
  int stacks_ = 0;
  size_t used_ = 0;
};

// The budget on the caller's stack.
inline constexpr size_t kCallerStackBudget = size_t{256} << 10;

#if defined(__SANITIZE_ADDRESS__)
#define ZELVO_TEMPLATE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELVO_TEMPLATE_ASAN 1
#endif
#endif

// The engine's own stacks are reserved at kStackSize; where the address
// space is too tight for that (a memory limit on the process), at half of
// it, and so on down to kMinStackSize. Each is used up to half its size,
// and at most kStackUse, which leaves room below for printing a value as
// deeply nested as a document may hold, or a node as deeply nested as the
// parser accepts (some 3 MiB; 20 MiB in the sanitizer build).
inline constexpr size_t kStackSize = size_t{128} << 20;
#ifdef ZELVO_TEMPLATE_ASAN
inline constexpr size_t kMinStackSize = size_t{64} << 20;
#else
inline constexpr size_t kMinStackSize = size_t{16} << 20;
#endif
// The address sanitizer unwinds a stack cleanly only while less than
// 64 MiB of it is in use.
#ifdef ZELVO_TEMPLATE_ASAN
inline constexpr size_t kStackUse = size_t{24} << 20;
#else
inline constexpr size_t kStackUse = size_t{64} << 20;
#endif
// The most that one run may use of the engine's own stacks in all.
inline constexpr size_t kMaxStackUse = size_t{1} << 30;

// What became of a request for a stack of the engine's own.
struct NewStack {
  bool ran = false;
  // Why the work did not run: nothing when the bound on all stacks is
  // reached; else what failed, with its errno: the stack could not be
  // reserved (ENOMEM) or its thread not started (EAGAIN).
  const char* failed = nullptr;
  int err = 0;
};

// The reason why `r` did not run, worded for an error: `bound`, the
// engine's text for nesting past its bound, or what failed and why
// ("cannot reserve a stack for deep nesting: cannot allocate memory").
std::string noStackText(const NewStack& r, std::string_view bound);

// Runs `work` on a new thread with a stack of its own, the one after
// `current`, and waits for it; `work` gets the limit for that stack. When
// no such stack or thread can be had, `work` has not run. An exception that
// `work` throws is thrown again here.
NewStack onNewStack(const StackLimit& current, const std::function<void(const StackLimit&)>& work);

// Goes on with `f` on a new stack after `*stack`, with `*stack` standing
// for the new one meanwhile.
template <typename F>
NewStack onNextStack(StackLimit* stack, F&& f) {
  struct Restore {
    StackLimit* stack;
    StackLimit saved;
    ~Restore() { *stack = saved; }
  } restore{stack, *stack};
  return onNewStack(*stack, [&](const StackLimit& next) {
    *stack = next;
    f();
  });
}

}  // namespace nextboot::tmpl
