#include "nextboot/v1_template.h"

#include "nextboot/base/guard.h"
#include "nextboot/template/template.h"
#include "nextboot/template/value.h"

namespace nextboot {
namespace {

using tmpl::TValue;

// A file spec: its entries as texts. A spec given as null is nil.
class FileSpecType final : public tmpl::ObjectType {
 public:
  std::string_view name() const override { return "nextboot.FileSpec"; }
  size_t size(const void* self) const override { return spec(self).size(); }
  TValue member(const void* self, std::string_view key) const override {
    auto it = spec(self).find(std::string(key));
    // A missing key gives an empty TValue, which is not the same as an entry whose text is empty.
    // A found one refers to the text in the map, so the spec must outlive it.
    return it == spec(self).end() ? TValue() : TValue::ref(it->second);
  }
  TValue zero() const override { return TValue::str(""); }
  void forEach(const void* self,
               util::FunctionRef<bool(std::string_view, const TValue&)> fn) const override {
    for (const auto& [k, v] : spec(self)) {
      if (!fn(k, TValue::ref(v))) return;
    }
  }
  // Only the mark counts: a spec marked null that still has entries is nil here, though
  // Config::String writes its entries.
  bool isNil(const void* self) const override { return spec(self).null; }

 private:
  static const FileSpec& spec(const void* self) { return *static_cast<const FileSpec*>(self); }
};
const FileSpecType kFileSpecType;

// The staged files, by name.
class FilesType final : public tmpl::ObjectType {
 public:
  using Files = std::map<std::string, FileSpec>;
  std::string_view name() const override { return "map[string]nextboot.FileSpec"; }
  size_t size(const void* self) const override { return files(self).size(); }
  TValue member(const void* self, std::string_view key) const override {
    auto it = files(self).find(std::string(key));
    return it == files(self).end() ? TValue() : TValue::object(kFileSpecType, &it->second);
  }
  // A missing file is a spec given as null.
  TValue zero() const override {
    // Static, because the returned value keeps a pointer to it after the call.
    static const FileSpec kNull = [] {
      FileSpec s;
      s.null = true;
      return s;
    }();
    return TValue::object(kFileSpecType, &kNull);
  }
  void forEach(const void* self,
               util::FunctionRef<bool(std::string_view, const TValue&)> fn) const override {
    for (const auto& [k, spec] : files(self)) {
      if (!fn(k, TValue::object(kFileSpecType, &spec))) return;
    }
  }

 private:
  static const Files& files(const void* self) { return *static_cast<const Files*>(self); }
};
const FilesType kFilesType;

// The data `.`: "files" and "vars", each there only when offered, both
// held in interface slots.
class RootType final : public tmpl::ObjectType {
 public:
  std::string_view name() const override { return "map[string]interface {}"; }
  size_t size(const void* self) const override {
    const TemplateInput& in = input(self);
    return (in.files ? 1 : 0) + (in.vars ? 1 : 0);
  }
  TValue member(const void* self, std::string_view key) const override {
    const TemplateInput& in = input(self);
    // A member that isn't offered looks like an unknown name, while an offered but empty map is
    // present. size() and forEach() follow the same rule and must change together with this.
    if (key == "files" && in.files) return TValue::object(kFilesType, in.files, true);
    if (key == "vars" && in.vars) return vars(in);
    return TValue();
  }
  TValue zero() const override {
    TValue nil;
    nil.kind = tmpl::Kind::Nil;
    nil.iface = true;
    return nil;
  }
  void forEach(const void* self,
               util::FunctionRef<bool(std::string_view, const TValue&)> fn) const override {
    const TemplateInput& in = input(self);
    if (in.files && !fn("files", TValue::object(kFilesType, in.files, true))) return;
    // The result of fn is not needed, as nothing follows "vars".
    if (in.vars) fn("vars", vars(in));
  }

 private:
  static const TemplateInput& input(const void* self) {
    return *static_cast<const TemplateInput*>(self);
  }
  static TValue vars(const TemplateInput& in) {
    TValue v;
    v.kind = tmpl::Kind::Map;
    v.p = in.vars;
    v.iface = true;
    return v;
  }
};
const RootType kRootType;

// Made at start-up: with no memory left, not even this text could be made.
const Error kOutOfMemory("template: tmpl: out of memory");

Error render(std::string_view text, const TemplateInput& input, std::string* out) {
  static const tmpl::FuncNames kFuncs = {"kargs"};
  tmpl::Tree tree;
  if (Error err = tmpl::parse("tmpl", text, kFuncs, &tree)) return err;
  const tmpl::Data data = templateData(input);
  const tmpl::StringFunc funcs[] = {
      {"kargs",
       [&input](const std::string& key) {
         if (input.kargs) {
           auto it = input.kargs->find(key);
           if (it != input.kargs->end()) return it->second;
         }
         if (input.absentKargs) input.absentKargs->push_back(key);
         return std::string();
       }},
  };
  std::string rendered;
  if (Error err = tmpl::execute(tree, data, funcs, &rendered)) return err;
  *out = std::move(rendered);
  return {};
}

}  // namespace

tmpl::Data templateData(const TemplateInput& input) { return {&kRootType, &input}; }

Error renderTemplate(std::string_view text, const TemplateInput& input, std::string* out) {
  out->clear();
  // Running out of memory is the one exception that can come this far; it
  // becomes an error like any other, and no partial text is left.
  Error err = guarded([&] { return render(text, input, out); },
                      {.prefix = "template: tmpl: ", .outOfMemory = &kOutOfMemory});
  if (err) out->clear();
  return err;
}

}  // namespace nextboot
