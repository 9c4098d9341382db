/*
 * Decodes a document's text to learn where its members stand, and hands out JSON pointers to them
 * by name afterwards. PointerSchema lets DocumentShape choose the types and records a pointer for
 * each member the decoder asks about, while the values themselves are dropped. The path grows on a
 * stack: child() forms a pointer, begin() pushes it when an object or array opens, and end() pops
 * it. The lookups of DocumentPointers return a recorded pointer, or build one from the usual
 * member names when nothing was recorded.
 */
#include "cmd/zelvo_validate/pointers.h"

#include "nextboot/v1_json.h"

namespace zelvo_validate {
namespace {

using nextboot::DocumentShape;
using nextboot::json::Child;
using nextboot::json::TypeId;

// Follows the decoding member by member. The reader asks for the type of
// every member it reads (child()), in document order, right before it
// reads the value, and asks no more once it has met a value of the wrong
// kind: so the last member asked for is that one.
class PointerSchema final : public DocumentShape {
 public:
  explicit PointerSchema(DocumentPointers* out) : out_(out) {}

  // For the "url" of a file a, successive calls give "/v1", "/v1/files", "/v1/files/a" and
  // "/v1/files/a/url", each made from the top of open_ and the key as written. The type that
  // DocumentShape returns, not the spelling of the key, decides which field of out_ gets the
  // pointer.
  Child child(TypeId parent, std::string_view key, const char* field) const override {
    Child c = DocumentShape::child(parent, key, field);
    const std::string& here = open_.empty() ? kRoot : open_.back();
    std::string ptr = here + "/";
    // An element of the commands array is named by its position, so the running index is its
    // token.
    ptr += parent == kCommands ? std::to_string(commandIndex_++) : pointerToken(key);
    out_->last = ptr;
    switch (parent) {
      case kDoc:
        if (c.type == kKargs) {
          out_->kargs = ptr;
        } else if (c.type == kBody) {
          out_->body = ptr;
        } else {
          out_->unknown.push_back(ptr);
        }
        break;
      case kBody:
        switch (c.type) {
          case kText:
            out_->chain = ptr;
            break;
          case kVars:
            out_->vars = ptr;
            break;
          case kFiles:
            out_->files = ptr;
            break;
          case kEnv:
            out_->env = ptr;
            break;
          case kCommands:
            out_->commands = ptr;
            break;
          default:
            out_->unknown.push_back(ptr);
            break;
        }
        break;
      case kKargs:
        out_->kargEntries.insert_or_assign(std::string(key), ptr);
        break;
      case kVars:
        out_->varEntries.insert_or_assign(std::string(key), ptr);
        break;
      case kEnv:
        out_->envEntries.insert_or_assign(std::string(key), ptr);
        break;
      case kFiles:
        // A file given again replaces the earlier spec whole.
        file_ = key;
        out_->fileEntries.insert_or_assign(file_, ptr);
        // Otherwise specKey() would still find a key that only the earlier spec had.
        out_->specEntries.erase(file_);
        break;
      case kSpec:
        out_->specEntries[file_].insert_or_assign(std::string(key), ptr);
        break;
      default:
        break;
    }
    pending_ = std::move(ptr);
    return c;
  }

  void begin(TypeId t) override {
    // A second "commands" array counts from 0 again.
    if (t == kCommands) commandIndex_ = 0;
    open_.push_back(t == kDoc ? kRoot : pending_);
  }
  void end(TypeId, std::string&&) override { open_.pop_back(); }

  // Null in place of an object empties the field, as the decoding does.
  void null(TypeId t, std::string&&) override {
    switch (t) {
      case kKargs:
        out_->kargEntries.clear();
        break;
      case kBody:
        out_->varEntries.clear();
        out_->fileEntries.clear();
        out_->specEntries.clear();
        out_->envEntries.clear();
        break;
      case kVars:
        out_->varEntries.clear();
        break;
      case kFiles:
        out_->fileEntries.clear();
        out_->specEntries.clear();
        break;
      case kEnv:
        out_->envEntries.clear();
        break;
      case kSpec:
        out_->specEntries.erase(file_);
        break;
      default:
        break;
    }
  }
  void text(TypeId, std::string&&, std::string&&) override {}
  void value(TypeId, std::string&&, nextboot::Value&&) override {}

 private:
  inline static const std::string kRoot;
  DocumentPointers* out_;
  std::vector<std::string> open_;  // the pointers of the open objects and arrays
  // Mutable, like the two below, because child() is const but has to pass state on to the calls
  // after it.
  mutable std::string pending_;    // the member whose value is read next
  mutable std::string file_;       // the file whose spec is read
  mutable size_t commandIndex_ = 0;
};

// A name without a recorded entry gets a pointer built from its container: "a/b" under "/v1/vars"
// gives "/v1/vars/a~1b".
std::string entry(const std::map<std::string, std::string>& entries, const std::string& name,
                  const std::string& member) {
  auto it = entries.find(name);
  if (it != entries.end()) return it->second;
  return member + "/" + pointerToken(name);
}

// With neither the member nor the body recorded, the field "vars" comes out as "/v1/vars".
std::string bodyMember(const std::string& member, const std::string& body, const char* field) {
  if (!member.empty()) return member;
  return (body.empty() ? std::string("/v1") : body) + "/" + field;
}

}  // namespace

// Escapes one token as RFC 6901 asks: "a/b~c" becomes "a~1b~0c". A single pass over the input
// keeps the "~" of an escape from being escaped again.
std::string pointerToken(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

std::string DocumentPointers::kargsMember() const { return kargs.empty() ? "/kargs" : kargs; }
std::string DocumentPointers::chainMember() const { return bodyMember(chain, body, "chain"); }

std::string DocumentPointers::karg(const std::string& name) const {
  return entry(kargEntries, name, kargsMember());
}
std::string DocumentPointers::var(const std::string& name) const {
  return entry(varEntries, name, bodyMember(vars, body, "vars"));
}
std::string DocumentPointers::file(const std::string& name) const {
  return entry(fileEntries, name, bodyMember(files, body, "files"));
}
std::string DocumentPointers::envEntry(const std::string& name) const {
  return entry(envEntries, name, bodyMember(env, body, "env"));
}
// A key the spec lacks, or a file with no recorded spec, still gets a pointer: "sha256" of the
// file kernel gives "/v1/files/kernel/sha256" when nothing was recorded.
std::string DocumentPointers::specKey(const std::string& fileName, const std::string& key) const {
  auto it = specEntries.find(fileName);
  if (it != specEntries.end()) {
    auto k = it->second.find(key);
    if (k != it->second.end()) return k->second;
  }
  return file(fileName) + "/" + pointerToken(key);
}
std::string DocumentPointers::command(size_t index) const {
  return bodyMember(commands, body, "commands") + "/" + std::to_string(index);
}

// After an error, out keeps what was recorded up to it. Checker::read() relies on that: it takes
// last as the place of the fault when this error's text equals that of the first decoding.
nextboot::Error readPointers(std::string_view text, DocumentPointers* out) {
  PointerSchema schema(out);
  return nextboot::json::decode(text, DocumentShape::kDoc, schema);
}

}  // namespace zelvo_validate
