#include "nextboot/v1_json.h"

#include <string>
#include <utility>

#include "nextboot/json/decode.h"
#include "nextboot/json/encode.h"
#include "nextboot/v1.h"

namespace nextboot {

json::Shape DocumentShape::shape(json::TypeId t) const {
  if (t == kCommands) return json::Shape::kArray;
  if (t == kText) return json::Shape::kText;
  return json::Shape::kObject;
}

const char* DocumentShape::typeName(json::TypeId t) const {
  switch (t) {
    case kDoc:
      return "nextboot.Config";
    case kKargs:
    case kEnv:
      return "map[string]string";
    case kBody:
      return "nextboot.V1";
    case kVars:
      return "map[string]interface {}";
    case kFiles:
      return "map[string]nextboot.FileSpec";
    case kSpec:
      return "nextboot.FileSpec";
    case kCommands:
      return "[]interface {}";
    case kText:
      return "string";
  }
  return "";
}

json::Child DocumentShape::child(json::TypeId parent, std::string_view key,
                                 const char* field) const {
  using json::nameMatches;
  switch (parent) {
    case kDoc:
      if (nameMatches(key, "kargs")) return {kKargs, "Config.kargs"};
      if (nameMatches(key, "v1")) return {kBody, "Config.v1"};
      return {json::kSkip, ""};
    case kBody:
      if (nameMatches(key, "chain")) return {kText, "V1.v1.chain"};
      if (nameMatches(key, "vars")) return {kVars, "V1.v1.vars"};
      if (nameMatches(key, "files")) return {kFiles, "V1.v1.files"};
      if (nameMatches(key, "env")) return {kEnv, "V1.v1.env"};
      if (nameMatches(key, "commands")) return {kCommands, "V1.v1.commands"};
      return {json::kSkip, ""};
    case kKargs:
    case kEnv:
    case kSpec:
      return {kText, field};
    case kFiles:
      return {kSpec, field};
    case kVars:
    case kCommands:
      return {json::kAny, field};
  }
  return {json::kSkip, field};
}

namespace {

// Builds a new record from what the reader hands over.
class ConfigSchema final : public DocumentShape {
 public:
  void begin(json::TypeId t) override {
    switch (t) {
      case kBody:
        // A repeated "v1" member continues the existing body instead of starting over.
        if (!cfg_->V1) cfg_->V1 = std::make_unique<V1>();
        break;
      case kCommands:
        // A second "commands" array replaces the first, whereas repeated objects such as "vars" or
        // "env" merge key by key.
        cfg_->V1->Commands.clear();
        break;
      case kSpec:
        // Starts clean, as end has moved the previous spec's contents away.
        spec_ = FileSpec();
        break;
      default:
        break;
    }
  }

  void text(json::TypeId container, std::string&& key, std::string&& s) override {
    switch (container) {
      case kBody:
        // Chain is the body's only direct text member, so the key needs no check.
        cfg_->V1->Chain = std::move(s);
        break;
      case kKargs:
        cfg_->Kargs.insert_or_assign(std::move(key), std::move(s));
        break;
      case kEnv:
        cfg_->V1->Env.insert_or_assign(std::move(key), std::move(s));
        break;
      case kSpec:
        spec_.insert_or_assign(std::move(key), std::move(s));
        break;
      default:
        break;
    }
  }

  void value(json::TypeId container, std::string&& key, Value&& v) override {
    if (container == kVars) {
      cfg_->V1->Vars.insert_or_assign(std::move(key), std::move(v));
    } else if (container == kCommands) {
      cfg_->V1->Commands.push_back(std::move(v));
    }
  }

  // A null empties the container it stands for, dropping what an earlier member of the same name
  // had filled in.
  void null(json::TypeId t, std::string&& key) override {
    switch (t) {
      case kDoc:
        // Only noted here; take then returns a null pointer in place of the record.
        nullDoc_ = true;
        break;
      case kKargs:
        cfg_->Kargs.clear();
        break;
      case kBody:
        // Drops the whole body; a later "v1" object gets a new one from begin.
        cfg_->V1.reset();
        break;
      case kVars:
        cfg_->V1->Vars.clear();
        break;
      case kFiles:
        cfg_->V1->Files.clear();
        break;
      case kEnv:
        cfg_->V1->Env.clear();
        break;
      case kCommands:
        cfg_->V1->Commands.clear();
        break;
      case kSpec: {
        FileSpec spec;
        // The entry is kept and flagged, so that writeBody can write null again rather than an
        // empty object.
        spec.null = true;
        cfg_->V1->Files.insert_or_assign(std::move(key), std::move(spec));
        break;
      }
      default:
        break;
    }
  }

  void end(json::TypeId t, std::string&& key) override {
    // A file spec is collected in spec_ and stored when complete, replacing an earlier one under
    // the same key; other containers are filled directly.
    if (t == kSpec) cfg_->V1->Files.insert_or_assign(std::move(key), std::move(spec_));
  }

  // The record read; null for the document null.
  std::unique_ptr<Config> take() { return nullDoc_ ? nullptr : std::move(cfg_); }

 private:
  std::unique_ptr<Config> cfg_ = std::make_unique<Config>();
  FileSpec spec_;  // the file spec being read
  bool nullDoc_ = false;
};

// Writes the body as an object at nesting level depth, with its members' contents one or two
// levels deeper. An error from a value ends the writing midway, so the caller must discard the
// output.
Error writeBody(json::Sink& out, const V1& body, size_t depth) {
  json::ObjectWriter w(out, depth);
  if (!body.Chain.empty()) {
    w.member("chain");
    json::writeString(out, body.Chain);
  }
  if (!body.Vars.empty()) {
    w.member("vars");
    json::ObjectWriter vars(out, depth + 1);
    for (const auto& [k, v] : body.Vars) {
      vars.member(k);
      if (Error e = json::writeValue(out, v, depth + 2)) return e;
    }
    vars.finish();
  }
  if (!body.Files.empty()) {
    w.member("files");
    json::ObjectWriter files(out, depth + 1);
    for (const auto& [k, spec] : body.Files) {
      files.member(k);
      // A null spec that has since gained entries is written as an object, so they are not lost.
      if (spec.null && spec.empty()) {
        out += "null";
      } else {
        json::writeStringMap(out, spec, depth + 2);
      }
    }
    files.finish();
  }
  if (!body.Env.empty()) {
    w.member("env");
    json::writeStringMap(out, body.Env, depth + 1);
  }
  if (!body.Commands.empty()) {
    w.member("commands");
    out += '[';
    for (size_t i = 0; i < body.Commands.size(); ++i) {
      if (i > 0) out += ',';
      // With the body at depth 1, the elements go on lines at depth 3 and the closing bracket at
      // depth 2.
      json::newline(out, depth + 2);
      if (Error e = json::writeValue(out, body.Commands[i], depth + 2)) return e;
    }
    json::newline(out, depth + 1);
    out += ']';
  }
  w.finish();
  return {};
}

}  // namespace

Error decodeConfig(Reader& src, std::unique_ptr<Config>* out) {
  ConfigSchema schema;
  if (Error err = json::decode(src, DocumentShape::kDoc, schema)) return err;
  *out = schema.take();
  return {};
}

Error decodeConfig(std::string_view text, std::unique_ptr<Config>* out) {
  ConfigSchema schema;
  if (Error err = json::decode(text, DocumentShape::kDoc, schema)) return err;
  *out = schema.take();
  return {};
}

std::string Config::String() const {
  json::Sink out(kMaxRenderBytes);
  json::ObjectWriter w(out, 0);
  if (!Kargs.empty()) {
    w.member("kargs");
    json::writeStringMap(out, Kargs, 1);
  }
  // An existing but empty body still gets its "v1" member, which tells it apart from no body at
  // all.
  if (V1) {
    w.member("v1");
    // The partial output is dropped and the error text alone is returned.
    if (Error e = writeBody(out, *V1, 1)) return e.text();
  }
  w.finish();
  // Checked once at the end, before the text is taken, so a rendering that went over the limit is
  // never returned as if it were complete.
  if (out.overflowed()) {
    return "json: rendering larger than " + std::to_string(kMaxRenderBytes) + " bytes";
  }
  return out.take();
}

}  // namespace nextboot
