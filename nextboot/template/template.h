#pragma once

// The template engine: a lexer, a parser into a small tree and an executor
// over data that it sees only through ObjectType (value.h) and JSON values;
// the configuration's templates reach it through nextboot/v1_template.h. The language is
// the one boot configurations are written in: text with actions between
// "{{" and "}}", pipelines, variables, if/with/range and the built-in
// functions. Errors read "template: NAME:LINE: ..." when parsing and
// "template: NAME:LINE:COL: executing "NAME" at <ACTION>: ..." when running.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <memory_resource>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nextboot/base/error.h"
#include "nextboot/json/value.h"

namespace nextboot::tmpl {

// The parsed tree's nodes and their kinds (internal/node.h).
enum class NodeType : uint8_t;
struct Node;

// Names that calls may use; the parse rejects any other.
using FuncNames = std::vector<std::string_view>;

// A parsed template. Its nodes live in the tree's own arena and point into
// the source text, which must outlive the tree.
struct Tree {
  std::string name;
  std::string_view source;
  Node* root = nullptr;
  // The templates named by define and block.
  std::map<std::string, Node*, std::less<>> defs;
  // The deepest nesting of lists or of parentheses in the text.
  int depth = 0;

  Tree() = default;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // A new node in the arena (defined in internal/node.h). Nodes are never
  // destroyed one by one: all their memory (vectors and strings included)
  // goes with the arena.
  inline Node* make(NodeType t, int pos);
  // Drops every node.
  void clear() {
    root = nullptr;
    defs.clear();
    depth = 0;
    arena.release();
  }

 private:
  alignas(std::max_align_t) char initial_[4096];
  std::pmr::monotonic_buffer_resource arena{initial_, sizeof initial_};
};

// Parses `text` into `*tree` (named `name`). `funcs` lists the functions
// beyond the built-in ones.
Error parse(std::string_view name, std::string_view text, const FuncNames& funcs, Tree* tree);

class ObjectType;

// The data a template sees, `.`: a value of the caller's type `type` at
// `self` (see value.h), which must outlive the execution. None: no data.
struct Data {
  const ObjectType* type = nullptr;
  const void* self = nullptr;
};

// A function the caller offers: takes one string, returns one string.
struct StringFunc {
  std::string_view name;
  std::function<std::string(const std::string&)> fn;
};

// Limits on one execution, so that a hostile template cannot run away.
struct ExecLimits {
  size_t maxBytes = 32u << 20;     // output
  size_t maxMade = 64u << 20;      // text made by function calls, in all
  uint64_t maxSteps = 10'000'000;  // nodes evaluated
};

// Runs `tree` over `data`, appending to `*out`. On error `*out` may hold
// partial output.
Error execute(const Tree& tree, const Data& data, std::span<const StringFunc> funcs,
              std::string* out, const ExecLimits& limits = {});

// The deepest nesting of lists (the bodies of if, with, range, else, define
// and block), and apart from it of parentheses, that the parser accepts.
inline constexpr int kMaxParseDepth = 10000;
// The most variables a template may have in scope at one point.
inline constexpr size_t kMaxVariables = 1000;
// The deepest chain of template calls an execution follows.
inline constexpr int kMaxTemplateDepth = 100000;

}  // namespace nextboot::tmpl
