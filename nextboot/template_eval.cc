#include "nextboot/template.h"
#include "nextboot/v1.h"

namespace nextboot {

Error Config::evaluateAsTemplate(std::string_view text, TemplateScope scope, std::string* out) {
  out->clear();
  // Text without an action renders as itself.
  if (text.find("{{") == std::string_view::npos) {
    out->assign(text);
    return {};
  }
  static const tmpl::FuncNames kFuncs = {"kargs"};
  tmpl::Tree tree;
  if (Error err = tmpl::parse("tmpl", text, kFuncs, &tree)) return err;
  tmpl::Data data;
  if (V1) {
    if (scope & kScopeVars) data.vars = &V1->Vars;
    if (scope & kScopeFiles) data.files = &V1->Files;
  }
  const tmpl::StringFunc funcs[] = {
      {"kargs",
       [this](const std::string& key) {
         auto it = Kargs.find(key);
         return it == Kargs.end() ? std::string() : it->second;
       }},
  };
  std::string rendered;
  if (Error err = tmpl::execute(tree, data, funcs, &rendered)) return err;
  *out = std::move(rendered);
  return {};
}

}  // namespace nextboot
