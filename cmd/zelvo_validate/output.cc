/*
 * Turns the collected findings into one report string, as lines of text or as a JSON array, and
 * settles whether they count as a failure. makeStrict() rewrites severities in place, so it has to
 * run before hasError() and either form for them to see its effect.
 */
#include "cmd/zelvo_validate/output.h"

#include "nextboot/json/encode.h"

namespace zelvo_validate {

void makeStrict(std::vector<Finding>& findings) {
  for (Finding& f : findings) {
    // Info findings keep their severity, so a "not fetched" note does not fail the check under
    // -strict.
    if (f.severity == Severity::kWarning) f.severity = Severity::kError;
  }
}

bool hasError(const std::vector<Finding>& findings) {
  for (const Finding& f : findings) {
    if (f.severity == Severity::kError) return true;
  }
  return false;
}

std::string textForm(const std::vector<Finding>& findings) {
  std::string out;
  for (const Finding& f : findings) {
    out += f.document;
    out += ": ";
    if (!f.pointer.empty()) {
      out += f.pointer;
      out += ": ";
    }
    out += severityName(f.severity);
    out += ": ";
    out += f.message;
    out += '\n';
  }
  return out;
}

std::string jsonForm(const std::vector<Finding>& findings) {
  // Without this, the code below would spread the empty array over two lines.
  if (findings.empty()) return "[]\n";
  nextboot::json::Sink out(SIZE_MAX);
  out += '[';
  for (size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    out += i == 0 ? "\n  {\"document\": " : ",\n  {\"document\": ";
    nextboot::json::writeString(out, f.document);
    out += ", \"pointer\": ";
    nextboot::json::writeString(out, f.pointer);
    out += ", \"severity\": ";
    nextboot::json::writeString(out, severityName(f.severity));
    out += ", \"message\": ";
    nextboot::json::writeString(out, f.message);
    out += '}';
  }
  out += "\n]\n";
  return out.take();
}

}  // namespace zelvo_validate
