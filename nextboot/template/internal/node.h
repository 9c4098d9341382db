#pragma once

// The parsed tree's nodes: one struct for every kind of node, so that a
// tree lives in one arena and is walked without virtual calls. Only the
// parser, the executor and the printer of nodes see this layout.

#include <cstdint>
#include <memory_resource>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "nextboot/template/template.h"

namespace nextboot::tmpl {

enum class NodeType : uint8_t {
  Text,
  Action,
  If,
  With,
  Range,
  Break,
  Continue,
  List,
  Pipe,
  Command,
  Field,
  Variable,
  Chain,
  Dot,
  Nil,
  Bool,
  Number,
  String,
  Identifier,
  End,
  Else,
  Template,
};

struct Node {
  NodeType type;
  int pos = 0;  // byte offset in the source
  // Slices of the source: Text: the text. Identifier: the name. Number and
  // String: the source text as written.
  std::string_view text;
  // Field: the names after each dot. Variable: "$x" then the field names.
  // Chain: the field names applied to `pipe`.
  std::pmr::vector<std::string_view> idents;
  // String: the unquoted value. Template: the called name.
  std::pmr::string str;
  // Number: the interpretations that hold.
  bool isInt = false, isUint = false, isFloat = false, isChar = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool boolean = false;   // Bool
  bool isAssign = false;  // Pipe: "=" instead of ":="
  // List: its nodes. Pipe: its commands. Command: its arguments.
  std::pmr::vector<Node*> nodes;
  std::pmr::vector<Node*> decl;  // Pipe: declared variables
  // Action, If, With, Range, Template (optional): the pipeline; Chain: the
  // node the fields apply to.
  Node* pipe = nullptr;
  Node* list = nullptr;  // If, With, Range
  Node* elseList = nullptr;

  Node(NodeType t, int p, std::pmr::memory_resource* m)
      : type(t), pos(p), idents(m), str(m), nodes(m), decl(m) {}
  // The node printed back in normal form, as execution errors show it.
  std::string String() const;
  void append(std::string& out) const;
};

inline Node* Tree::make(NodeType t, int pos) {
  void* mem = arena.allocate(sizeof(Node), alignof(Node));
  return new (mem) Node(t, pos, &arena);
}

}  // namespace nextboot::tmpl
