#pragma once

// The record as template data: what a template of the configuration sees,
// handed to the engine in template/.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "nextboot/base/error.h"
#include "nextboot/base/string_map.h"
#include "nextboot/file_spec.h"
#include "nextboot/json/value.h"

namespace nextboot {

// What a template sees, pointing into the live configuration: "vars" and
// "files" when offered (null otherwise), and the kernel parameters that
// the `kargs` function looks up.
struct TemplateInput {
  const std::map<std::string, json::Value>* vars = nullptr;
  const std::map<std::string, FileSpec>* files = nullptr;
  const StringMap* kargs = nullptr;
  // When set, every name that `kargs` looked up and did not find is added
  // here (a checker of documents warns of them; the client does not ask).
  std::vector<std::string>* absentKargs = nullptr;
};

namespace tmpl {
struct Data;
}

// `input` as the template engine's data; `input` must outlive its use.
tmpl::Data templateData(const TemplateInput& input);

// Whether `text` holds an action ("{{"); text without one renders as
// itself, without the engine.
inline bool hasActions(std::string_view text) { return text.find("{{") != std::string_view::npos; }

// Renders `text`, which holds an action, as a template named "tmpl" over
// `input` into `*out`. On error `*out` is left empty and the engine's error
// text is returned.
Error renderTemplate(std::string_view text, const TemplateInput& input, std::string* out);

}  // namespace nextboot
