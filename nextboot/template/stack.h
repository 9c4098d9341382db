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

namespace nextboot::tmpl {

// Thrown inside the engine when work on the caller's stack needs more than
// the budget; it never leaves the engine.
struct StackExhausted {};

class StackLimit {
 public:
  StackLimit() = default;
  // A limit `budget` bytes below the calling frame, on the caller's stack
  // (`stacks` 0) or on the engine's own stack number `stacks`.
  static StackLimit belowHere(size_t budget, int stacks);

  // Whether the calling frame is past the limit (the stack grows down).
  bool reached() const { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < limit_; }
  // Whether this is one of the engine's own stacks.
  bool own() const { return stacks_ > 0; }
  // How many of its own stacks the engine holds, this one included.
  int stacks() const { return stacks_; }

 private:
  uintptr_t limit_ = 0;
  int stacks_ = 0;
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

// How much of each of its own stacks the engine uses before it goes on to
// the next one. The address sanitizer unwinds a stack cleanly only while
// less than 64 MiB of it is in use.
#ifdef ZELVO_TEMPLATE_ASAN
inline constexpr size_t kStackUse = size_t{24} << 20;
#else
inline constexpr size_t kStackUse = size_t{64} << 20;
#endif
// The most stacks one run may hold at once: about a gigabyte in all.
inline constexpr int kMaxStacks = static_cast<int>((size_t{1} << 30) / kStackUse);

// Runs `work` on a new thread with a stack of its own, the one after
// `current`, and waits for it; `work` gets the limit for that stack.
// Returns false when no such thread could be made (no memory for the
// stack); `work` has not run then. An exception that `work` throws is thrown
// again here.
bool onNewStack(const StackLimit& current, const std::function<void(const StackLimit&)>& work);

// Goes on with `f` on a new stack after `*stack`, with `*stack` standing
// for the new one meanwhile. False: there is no further stack (the bound is
// reached, or none could be made).
template <typename F>
bool onNextStack(StackLimit* stack, F&& f) {
  if (stack->stacks() >= kMaxStacks) return false;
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
