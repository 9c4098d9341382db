#include "nextboot/v1_template.h"

#include <exception>

#include "nextboot/template/template.h"

namespace nextboot {
namespace {

Error render(std::string_view text, const TemplateInput& input, std::string* out) {
  static const tmpl::FuncNames kFuncs = {"kargs"};
  tmpl::Tree tree;
  if (Error err = tmpl::parse("tmpl", text, kFuncs, &tree)) return err;
  tmpl::Data data;
  data.vars = input.vars;
  data.files = input.files;
  const tmpl::StringFunc funcs[] = {
      {"kargs",
       [&input](const std::string& key) {
         if (!input.kargs) return std::string();
         auto it = input.kargs->find(key);
         return it == input.kargs->end() ? std::string() : it->second;
       }},
  };
  std::string rendered;
  if (Error err = tmpl::execute(tree, data, funcs, &rendered)) return err;
  *out = std::move(rendered);
  return {};
}

}  // namespace

Error renderTemplate(std::string_view text, const TemplateInput& input, std::string* out) {
  out->clear();
  // Running out of memory is the one exception that can come this far; it
  // becomes an error like any other.
  try {
    return render(text, input, out);
  } catch (const std::exception& e) {
    out->clear();
    return Error(std::string("template: tmpl: ") + e.what());
  }
}

}  // namespace nextboot
