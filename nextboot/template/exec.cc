#include <algorithm>
#include <new>

#include "fmt/format.h"
#include "nextboot/base/quote.h"
#include "nextboot/template/internal/funcs.h"
#include "nextboot/template/internal/node.h"
#include "nextboot/template/internal/stack.h"
#include "nextboot/template/template.h"
#include "nextboot/template/value.h"

namespace nextboot::tmpl {

using json::Value;

TValue TValue::json(const Value& j) {
  TValue v;
  v.iface = true;
  switch (j.type()) {
    case Value::Type::kNull:
      v.kind = Kind::Nil;
      break;
    case Value::Type::kBool:
      v.kind = Kind::Bool;
      v.b = j.asBool();
      break;
    case Value::Type::kNumber:
      v.kind = Kind::Float;
      v.f = j.asNumber();
      break;
    case Value::Type::kString:
      v.kind = Kind::String;
      v.sv = j.asString();
      break;
    case Value::Type::kList:
      v.kind = Kind::List;
      v.p = &j.asList();
      v.hi = v.cap = j.asList().size();
      break;
    case Value::Type::kMap:
      v.kind = Kind::Map;
      v.p = &j.asMap();
      break;
  }
  return v;
}

std::string_view typeName(const TValue& v) {
  switch (v.kind) {
    case Kind::Missing:
      return "<nil>";
    case Kind::Nil:
      return "interface {}";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Uint8:
      return "uint8";
    case Kind::Float:
      return "float64";
    case Kind::String:
      return "string";
    case Kind::List:
      return "[]interface {}";
    case Kind::Map:
      return "map[string]interface {}";
    case Kind::Object:
      return v.obj->name();
  }
  return "";
}

std::string_view staticTypeName(const TValue& v) { return v.iface ? "interface {}" : typeName(v); }

long long length(const TValue& v) {
  switch (v.kind) {
    case Kind::String:
      return static_cast<long long>(v.s().size());
    case Kind::List:
      return static_cast<long long>(v.hi - v.lo);
    case Kind::Map:
      return static_cast<long long>(v.map().size());
    case Kind::Object:
      return static_cast<long long>(v.obj->size(v.p));
    default:
      return -1;
  }
}

bool truth(const TValue& v) {
  switch (v.kind) {
    case Kind::Missing:
    case Kind::Nil:
      return false;
    case Kind::Bool:
      return v.b;
    case Kind::Int:
    case Kind::Uint8:
      return v.i != 0;
    case Kind::Float:
      return v.f != 0;
    default:
      return length(v) > 0;
  }
}

namespace {

// Execution errors leave by this exception; it never escapes `execute`.
struct ExecFailure {
  std::string text;
};

enum class Flow { Normal, Break, Continue };

// Nesting past the bound of the engine's own stacks.
constexpr std::string_view kTooDeep = "exceeded maximum template nesting";

class Executor {
 public:
  Executor(const Tree& tree, const Data& data, std::span<const StringFunc> funcs, std::string* out,
           const ExecLimits& limits, const StackLimit& stack)
      : tree_(tree), funcs_(funcs), out_(*out), limits_(limits), stack_(stack), name_(tree.name) {
    if (data.type) root_ = TValue::object(*data.type, data.self);
    vars_.push_back({"$", root_});
  }

  void run() {
    // Printing a node back recurses over its nesting, unchecked.
    if (tree_.depth > kShallow) shallowOnly();
    walk(root_, *tree_.root);
  }

 private:
  struct Var {
    std::string_view name;
    TValue value;
  };

  [[noreturn]] void errorf(const std::string& msg) {
    if (!node_) throw ExecFailure{fmt::format("template: {}: {}", tree_.name, msg)};
    int pos = node_->pos;
    std::string_view before = tree_.source.substr(0, static_cast<size_t>(pos));
    size_t nl = before.rfind('\n');
    int line = 1 + static_cast<int>(std::count(before.begin(), before.end(), '\n'));
    int col = nl == std::string_view::npos ? pos : pos - static_cast<int>(nl) - 1;
    throw ExecFailure{fmt::format("template: {}:{}:{}: executing {} at <{}>: {}", tree_.name, line,
                                  col, quote(name_), node_->String(), msg)};
  }

  void at(const Node& n) { node_ = &n; }

  // One step of work at `n`, which the error names when the bound ends the
  // run; the location of other errors stays as it was.
  void step(const Node& n) {
    if (++steps_ > limits_.maxSteps) {
      at(n);
      errorf(fmt::format("exceeded maximum template steps ({})", limits_.maxSteps));
    }
  }
  void produced(size_t n) {
    bytes_ += n;
    if (bytes_ > limits_.maxBytes)
      errorf(fmt::format("exceeded maximum template output ({} bytes)", limits_.maxBytes));
  }
  // Text that a call of `cmd` made. A successful call leaves the error
  // location where its arguments left it; only this bound's own error
  // points at the call.
  void made(const Node& cmd, size_t n) {
    made_ += n;
    if (made_ > limits_.maxMade) {
      at(cmd);
      errorf(fmt::format("exceeded maximum text made by functions ({} bytes)", limits_.maxMade));
    }
  }

  // Nesting deeper than this, of the tree or of the data it prints, is
  // left to the engine's own stacks.
  static constexpr int kShallow = 64;

  // Work that only the engine's own stacks have room for.
  void shallowOnly() {
    if (!stack_.own()) throw StackExhausted{};
  }

  // Goes on with `f` on a further stack. Called where walk and
  // evalPipeline recurse, when the stack in use is full.
  template <typename F>
  auto goOn(F f) -> decltype(f()) {
    shallowOnly();
    decltype(f()) result{};
    NewStack r = onNextStack(&stack_, [&] { result = f(); });
    if (!r.ran) errorf(noStackText(r, kTooDeep));
    return result;
  }

  // Whether `v` holds containers nested deeper than kShallow.
  static bool deep(const TValue& v) {
    std::vector<std::pair<const Value*, int>> todo;
    auto push = [&todo](const Value& e, int depth) {
      if (e.isList() || e.isMap()) todo.emplace_back(&e, depth);
    };
    switch (v.kind) {
      case Kind::List:
        for (const Value& e : v.items()) push(e, 2);
        break;
      case Kind::Map:
        for (const auto& kv : v.map()) push(kv.second, 2);
        break;
      case Kind::Object:
        // The JSON containers among its members.
        v.obj->forEach(v.p, [&push](std::string_view, const TValue& m) {
          if (m.kind == Kind::List) {
            for (const Value& e : m.items()) push(e, 3);
          } else if (m.kind == Kind::Map) {
            for (const auto& kv : m.map()) push(kv.second, 3);
          }
          return true;
        });
        break;
      default:
        return false;
    }
    while (!todo.empty()) {
      auto [e, depth] = todo.back();
      todo.pop_back();
      if (depth > kShallow) return true;
      if (e->isList()) {
        for (const Value& c : e->asList()) push(c, depth + 1);
      } else {
        for (const auto& kv : e->asMap()) push(kv.second, depth + 1);
      }
    }
    return false;
  }

  // Printing recurses over the data, unchecked.
  void printable(const TValue* args, size_t n) {
    if (stack_.own()) return;
    for (size_t i = 0; i < n; ++i) {
      if (deep(args[i])) shallowOnly();
    }
  }

  // Walks a node. Recursion passes through here, so the frame stays small:
  // the cases that hold values have functions of their own.
  Flow walk(const TValue& dot, const Node& node) {
    if (stack_.reached()) return goOn([&] { return walk(dot, node); });
    at(node);
    if (node.type == NodeType::List) {
      for (const auto& n : node.nodes) {
        Flow f = walk(dot, *n);
        if (f != Flow::Normal) return f;
      }
      return Flow::Normal;
    }
    step(node);
    switch (node.type) {
      case NodeType::Action:
        walkAction(dot, node);
        return Flow::Normal;
      case NodeType::Break:
        return Flow::Break;
      case NodeType::Continue:
        return Flow::Continue;
      case NodeType::If:
      case NodeType::With:
        return walkIfOrWith(dot, node);
      case NodeType::Range:
        walkRange(dot, node);
        return Flow::Normal;
      case NodeType::Template:
        walkTemplate(dot, node);
        return Flow::Normal;
      case NodeType::Text:
        produced(node.text.size());
        out_ += node.text;
        return Flow::Normal;
      default:
        errorf("unknown node: " + node.String());
    }
  }

  [[gnu::noinline]] void walkAction(const TValue& dot, const Node& node) {
    TValue v = evalPipeline(dot, *node.pipe);
    if (!node.pipe->decl.empty()) return;
    at(node);
    size_t before = out_.size();
    if (!v.valid()) {
      out_ += "<no value>";
    } else {
      printable(&v, 1);
      printDefault(out_, v);
    }
    produced(out_.size() - before);
  }

  [[gnu::noinline]] Flow walkIfOrWith(const TValue& dot, const Node& node) {
    size_t mark = vars_.size();
    TValue v = evalPipeline(dot, *node.pipe);
    Flow f = Flow::Normal;
    if (truth(v)) {
      f = walk(node.type == NodeType::With ? v : dot, *node.list);
    } else if (node.elseList) {
      f = walk(dot, *node.elseList);
    }
    vars_.resize(mark);
    return f;
  }

  [[gnu::noinline]] void walkRange(const TValue& dot, const Node& r) {
    at(r);
    size_t outer = vars_.size();
    TValue val = evalPipeline(dot, *r.pipe);
    size_t mark = vars_.size();
    const Node& pipe = *r.pipe;
    bool stop = false;
    auto one = [&](TValue index, TValue elem) {
      step(r);
      if (!pipe.decl.empty()) {
        if (pipe.isAssign) {
          setVar(pipe.decl.size() > 1 ? pipe.decl[1]->idents[0] : pipe.decl[0]->idents[0], elem);
          if (pipe.decl.size() > 1) setVar(pipe.decl[0]->idents[0], index);
        } else {
          vars_[mark - 1].value = elem;
          if (pipe.decl.size() > 1) vars_[mark - 2].value = std::move(index);
        }
      }
      Flow f = walk(elem, *r.list);
      vars_.resize(mark);
      if (f == Flow::Break) stop = true;
    };
    bool any = false;
    switch (val.kind) {
      case Kind::List:
        for (size_t i = 0; i < val.items().size() && !stop; ++i) {
          any = true;
          one(TValue::integer(static_cast<int64_t>(i)), TValue::json(val.items()[i]));
        }
        break;
      case Kind::Map:
        for (auto it = val.map().begin(); it != val.map().end() && !stop; ++it) {
          any = true;
          one(TValue::ref(it->first), TValue::json(it->second));
        }
        break;
      case Kind::Object:
        val.obj->forEach(val.p, [&](std::string_view key, const TValue& elem) {
          any = true;
          one(TValue::ref(key), elem);
          return !stop;
        });
        break;
      case Kind::Missing:
        break;
      default: {
        std::string s;
        printDefault(s, val);
        errorf("range can't iterate over " + s);
      }
    }
    if (!any && r.elseList) walk(dot, *r.elseList);
    vars_.resize(outer);
  }

  [[gnu::noinline]] void walkTemplate(const TValue& dot, const Node& t) {
    at(t);
    const Node* body = nullptr;
    if (std::string_view(t.str) == tree_.name) {
      body = tree_.root;
    } else if (auto it = tree_.defs.find(std::string_view(t.str)); it != tree_.defs.end()) {
      body = it->second;
    }
    if (!body) errorf(fmt::format("template {} not defined", quote(t.str)));
    if (depth_ >= kMaxTemplateDepth)
      errorf(fmt::format("exceeded maximum template depth ({})", kMaxTemplateDepth));
    TValue v = t.pipe ? evalPipeline(dot, *t.pipe) : TValue();
    // A called template sees no variables of its caller.
    std::vector<Var> saved = std::move(vars_);
    vars_.assign(1, Var{"$", v});
    std::string_view savedName = name_;
    name_ = t.str;
    ++depth_;
    walk(v, *body);
    --depth_;
    name_ = savedName;
    vars_ = std::move(saved);
  }

  TValue evalPipeline(const TValue& dot, const Node& pipe) {
    if (stack_.reached()) return goOn([&] { return evalPipeline(dot, pipe); });
    at(pipe);
    TValue value;
    bool have = false;
    for (const auto& cmd : pipe.nodes) {
      value = evalCommand(dot, *cmd, have ? &value : nullptr);
      have = true;
      // A value out of an interface slot is used as what it holds.
      if (value.iface) value = value.unwrapped();
    }
    for (const auto& v : pipe.decl) {
      if (pipe.isAssign) {
        setVar(v->idents[0], value);
      } else {
        vars_.push_back({v->idents[0], value});
      }
    }
    return value;
  }

  void notAFunction(const Node& cmd, const TValue* final) {
    if (cmd.nodes.size() > 1 || final)
      errorf("can't give argument to non-function " + cmd.nodes[0]->String());
  }

  TValue evalCommand(const TValue& dot, const Node& cmd, const TValue* final) {
    step(cmd);
    const Node& first = *cmd.nodes[0];
    switch (first.type) {
      case NodeType::Field:
        return evalFieldNode(dot, first, &cmd, final);
      case NodeType::Chain:
        return evalChainNode(dot, first, &cmd, final);
      case NodeType::Identifier:
        return evalFunction(dot, first, cmd, &cmd, final);
      case NodeType::Pipe:
        notAFunction(cmd, final);
        return evalPipeline(dot, first);
      case NodeType::Variable:
        return evalVariableNode(dot, first, &cmd, final);
      default:
        break;
    }
    at(first);
    notAFunction(cmd, final);
    switch (first.type) {
      case NodeType::Bool:
        return TValue::boolean(first.boolean);
      case NodeType::Dot:
        return dot;
      case NodeType::Nil:
        errorf("nil is not a command");
      case NodeType::Number:
        return idealConstant(first);
      case NodeType::String:
        return TValue::ref(first.str);
      default:
        errorf("can't evaluate command " + quote(first.String()));
    }
  }

  TValue idealConstant(const Node& n) {
    at(n);
    std::string_view t = n.text;
    bool hexInt = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X') &&
                  t.find_first_of("pP") == std::string_view::npos;
    if (n.isFloat && !hexInt && !n.isChar && t.find_first_of(".eEpP") != std::string_view::npos)
      return TValue::number(n.f);
    if (n.isInt) return TValue::integer(n.i);
    if (n.isUint) errorf(std::string(t) + " overflows int");
    return TValue();
  }

  // A field chain from dot. `cmd` is the command it starts (null for an
  // argument), `final` the piped value; either makes a map step with
  // arguments an error.
  TValue evalFieldNode(const TValue& dot, const Node& field, const Node* cmd, const TValue* final) {
    at(field);
    return evalFieldChain(dot, field.idents, 0, cmd, final);
  }

  TValue evalChainNode(const TValue& dot, const Node& chain, const Node* cmd, const TValue* final) {
    at(chain);
    if (chain.pipe->type == NodeType::Nil)
      errorf("indirection through explicit nil in " + chain.String());
    TValue v = evalArg(dot, nullptr, *chain.pipe);
    return evalFieldChain(v, chain.idents, 0, cmd, final);
  }

  TValue evalVariableNode(const TValue& dot, const Node& var, const Node* cmd,
                          const TValue* final) {
    (void)dot;
    at(var);
    TValue v = varValue(var.idents[0]);
    if (var.idents.size() == 1) {
      if (cmd) notAFunction(*cmd, final);
      return v;
    }
    return evalFieldChain(v, var.idents, 1, cmd, final);
  }

  TValue evalFieldChain(TValue receiver, const std::pmr::vector<std::string_view>& idents,
                        size_t from, const Node* cmd, const TValue* final) {
    bool hasArgs = (cmd && cmd->nodes.size() > 1) || final;
    for (size_t i = from; i < idents.size(); ++i) {
      receiver = evalField(receiver, idents[i], i + 1 == idents.size() && hasArgs);
    }
    return receiver;
  }

  TValue evalField(const TValue& r, std::string_view name, bool hasArgs) {
    if (!r.valid()) return TValue();
    if (r.kind == Kind::Nil) errorf(fmt::format("nil pointer evaluating interface {{}}.{}", name));
    auto args = [&] {
      if (hasArgs) errorf(std::string(name) + " is not a method but has arguments");
    };
    switch (r.kind) {
      case Kind::Map: {
        args();
        auto it = r.map().find(std::string(name));
        return it == r.map().end() ? TValue() : TValue::json(it->second);
      }
      case Kind::Object:
        args();
        return r.obj->member(r.p, name);
      default:
        errorf(fmt::format("can't evaluate field {} in type {}", name, staticTypeName(r)));
    }
  }

  TValue varValue(std::string_view name) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->name == name) {
        steps_ += static_cast<uint64_t>(it - vars_.rbegin());
        return it->value;
      }
    }
    errorf(fmt::format("undefined variable: {}", name));
  }

  void setVar(std::string_view name, const TValue& v) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->name == name) {
        steps_ += static_cast<uint64_t>(it - vars_.rbegin());
        it->value = v;
        return;
      }
    }
    errorf(fmt::format("undefined variable: {}", name));
  }

  // A value checked against a string parameter.
  TValue validateString(TValue v) {
    if (!v.valid()) errorf("invalid value; expected string");
    if (v.kind == Kind::String) return v.unwrapped();
    errorf(fmt::format("wrong type for value; expected string; got {}", typeName(v)));
  }

  // Evaluates one argument for a parameter taken as `param` (null: as it
  // comes, for the start of a chain).
  TValue evalArg(const TValue& dot, const Param* param, const Node& n) {
    at(n);
    TValue v;
    switch (n.type) {
      case NodeType::Dot:
        v = dot;
        break;
      case NodeType::Nil:
        if (param && *param == Param::String) errorf("cannot assign nil to string");
        return TValue();
      case NodeType::Field:
        v = evalFieldNode(dot, n, nullptr, nullptr);
        break;
      case NodeType::Variable:
        v = evalVariableNode(dot, n, nullptr, nullptr);
        break;
      case NodeType::Pipe:
        v = evalPipeline(dot, n);
        break;
      case NodeType::Identifier:
        v = evalFunction(dot, n, n, nullptr, nullptr);
        break;
      case NodeType::Chain:
        v = evalChainNode(dot, n, nullptr, nullptr);
        break;
      default: {
        if (param && *param == Param::String) {
          if (n.type == NodeType::String) return TValue::ref(n.str);
          errorf("expected string; found " + n.String());
        }
        switch (n.type) {
          case NodeType::Bool:
            return TValue::boolean(n.boolean);
          case NodeType::Number:
            return idealConstant(n);
          case NodeType::String:
            return TValue::ref(n.str);
          default:
            errorf("can't handle " + n.String() + " for arg");
        }
      }
    }
    if (param && *param == Param::String) return validateString(std::move(v));
    return v;
  }

  TValue evalFunction(const TValue& dot, const Node& ident, const Node& cmdNode, const Node* cmd,
                      const TValue* final) {
    at(ident);
    const Builtin* b = nullptr;
    const StringFunc* user = nullptr;
    for (const auto& f : funcs_) {
      if (f.name == ident.text) user = &f;
    }
    if (!user && !(b = findBuiltin(ident.text)))
      errorf(quote(ident.text) + " is not a defined function");
    const Signature& sig = user ? kStringFunc : b->signature;
    size_t nargs = cmd ? cmd->nodes.size() - 1 : 0;
    size_t numIn = nargs + (final ? 1 : 0);
    size_t numFixed = nargs;
    std::string_view name = ident.text;
    if (sig.variadic) {
      numFixed = static_cast<size_t>(sig.numIn - 1);
      if (numIn < numFixed)
        errorf(fmt::format("wrong number of args for {}: want at least {} got {}", name,
                           sig.numIn - 1, nargs));
    } else if (numIn != static_cast<size_t>(sig.numIn)) {
      errorf(fmt::format("wrong number of args for {}: want {} got {}", name, sig.numIn, numIn));
    }
    auto paramAt = [&](size_t i) -> Param {
      if (i < static_cast<size_t>(sig.variadic ? sig.numIn - 1 : sig.numIn)) return sig.fixed[i];
      return sig.rest;
    };

    if (b && b->eval != Builtin::kCall) {
      TValue v;
      for (size_t i = 0; i < nargs; ++i) {
        Param p = Param::Value;
        v = evalArg(dot, &p, *cmd->nodes[i + 1]);
        if (truth(v) == (b->eval == Builtin::kOr)) return v;
      }
      if (final) v = *final;
      return v;
    }

    // Most calls take few arguments; keep those off the heap.
    TValue small[4];
    std::vector<TValue> heap;
    TValue* argv = small;
    if (numIn > 4) {
      heap.resize(numIn);
      argv = heap.data();
    }
    for (size_t i = 0; i < nargs; ++i) {
      Param p = paramAt(i);
      argv[i] = evalArg(dot, &p, *cmd->nodes[i + 1]);
    }
    if (final) {
      Param p = paramAt(numIn - 1);
      argv[numIn - 1] = p == Param::String ? validateString(*final) : *final;
    }
    if (user) {
      std::string s = user->fn(std::string(argv[0].s()));
      made(cmdNode, s.size());
      return TValue::str(std::move(s));
    }
    if (b->prints) printable(argv, numIn);
    TValue result;
    if (Error err = b->call(std::span<TValue>(argv, numIn), &result)) {
      at(cmdNode);
      errorf(fmt::format("error calling {}: {}", name, err.text()));
    }
    if (result.kind == Kind::String && result.owned) made(cmdNode, result.own.size());
    return result;
  }

  const Tree& tree_;
  std::span<const StringFunc> funcs_;
  std::string& out_;
  const ExecLimits& limits_;
  StackLimit stack_;
  TValue root_;
  std::vector<Var> vars_;
  std::string_view name_;  // the template running now
  int depth_ = 0;
  const Node* node_ = nullptr;
  uint64_t steps_ = 0;
  size_t bytes_ = 0;
  size_t made_ = 0;
};

}  // namespace

Error execute(const Tree& tree, const Data& data, std::span<const StringFunc> funcs,
              std::string* out, const ExecLimits& limits) {
  if (!tree.root)
    return Error(fmt::format("template: {}: {} is an incomplete or empty template", tree.name,
                             quote(tree.name)));
  const size_t start = out->size();
  Error err;
  // False: the caller's stack did not suffice.
  auto within = [&](const StackLimit& stack) {
    try {
      Executor e(tree, data, funcs, out, limits, stack);
      e.run();
    } catch (ExecFailure& f) {
      err = Error(std::move(f.text));
    } catch (StackExhausted&) {
      out->resize(start);
      return false;
    } catch (const std::bad_alloc&) {
      // What was written goes first, to make room for the error's text.
      if (start == 0) {
        std::string().swap(*out);
      } else {
        out->resize(start);
      }
      err = Error(fmt::format("template: {}: out of memory", tree.name));
    }
    return true;
  };
  if (within(StackLimit::belowHere(kCallerStackBudget, 0))) return err;
  NewStack r = onNewStack(StackLimit(), within);
  if (!r.ran) return Error(fmt::format("template: {}: {}", tree.name, noStackText(r, kTooDeep)));
  return err;
}

}  // namespace nextboot::tmpl
