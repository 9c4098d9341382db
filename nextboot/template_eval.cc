#include <exception>

#include "nextboot/template/template.h"
#include "nextboot/v1.h"

namespace nextboot {
namespace {

Error render(const Config& config, std::string_view text, TemplateScope scope, std::string* out) {
  static const tmpl::FuncNames kFuncs = {"kargs"};
  tmpl::Tree tree;
  if (Error err = tmpl::parse("tmpl", text, kFuncs, &tree)) return err;
  tmpl::Data data;
  if (config.V1) {
    if (scope & kScopeVars) data.vars = &config.V1->Vars;
    if (scope & kScopeFiles) data.files = &config.V1->Files;
  }
  const tmpl::StringFunc funcs[] = {
      {"kargs",
       [&config](const std::string& key) {
         auto it = config.Kargs.find(key);
         return it == config.Kargs.end() ? std::string() : it->second;
       }},
  };
  std::string rendered;
  if (Error err = tmpl::execute(tree, data, funcs, &rendered)) return err;
  *out = std::move(rendered);
  return {};
}

}  // namespace

Error Config::evaluateAsTemplate(std::string_view text, TemplateScope scope, std::string* out) {
  out->clear();
  // Text without an action renders as itself.
  if (text.find("{{") == std::string_view::npos) {
    out->assign(text);
    return {};
  }
  // Running out of memory is the one exception that can come this far; it
  // becomes an error like any other.
  try {
    return render(*this, text, scope, out);
  } catch (const std::exception& e) {
    out->clear();
    return Error(std::string("template: tmpl: ") + e.what());
  }
}

}  // namespace nextboot
