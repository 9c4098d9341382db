/*
 * Turns the argument list into Options in one pass from left to right, or into an exit status with
 * the text to print before it. parseArgs() splits each option into a name and an optional value,
 * sets flags through a pointer into the result, and leaves its index at the first document. The
 * first fault ends the pass through failure(), which puts the error line above the usage listing.
 * The caller goes on to the options only while exitStatus is still -1.
 */
#include "cmd/zelvo_validate/options.h"

#include "nextboot/base/quote.h"

namespace zelvo_validate {
namespace {

// What a boolean option takes after "=", as the client's options do.
bool parseBool(const std::string& text, bool* out) {
  static const char* const kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue) {
    // The return value says whether the text was recognized; the parsed value goes through out,
    // which stays untouched on a text such as "yes".
    if (text == t) return *out = true, true;
  }
  for (const char* f : kFalse) {
    if (text == f) return *out = false, true;
  }
  return false;
}

ParsedArgs failure(const std::string& program, const std::string& line) {
  ParsedArgs r;
  r.exitStatus = 2;
  r.output = line + "\n" + usage(program);
  return r;
}

}  // namespace

std::string usage(const std::string& program) {
  return "Usage: " + program +
         " [-cmdline FILE] [-karg NAME=VALUE]... [-render] [-json] [-strict] DOCUMENT...\n"
         "Checks boot actions as zelvo_client reads and evaluates them, without fetching,\n"
         "writing or running anything. A DOCUMENT is a path, - for standard input, or a\n"
         "file:// URL.\n"
         "  -cmdline FILE\n"
         "    \tkernel parameters for the templates, from FILE in /proc/cmdline's form\n"
         "  -json\n"
         "    \tprint the findings as one JSON array\n"
         "  -karg NAME=VALUE\n"
         "    \ta kernel parameter for the templates (repeatable; wins over -cmdline)\n"
         "  -render\n"
         "    \tprint each document as the report's debug.config shows it after evaluation\n"
         "  -strict\n"
         "    \ttreat every warning as an error\n";
}

ParsedArgs parseArgs(const std::vector<std::string>& args) {
  const std::string program = args.empty() ? "zelvo_validate" : args[0];
  ParsedArgs r;
  size_t i = 1;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {
      // The break skips the loop's own increment, so "--" is stepped over here; otherwise it would
      // be taken as the first document.
      ++i;
      break;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure(program, "bad flag syntax: " + arg);
    }
    std::string value;
    bool hasValue = false;
    // The first "=" ends the name, so "-karg=a=b" gives karg the value "a=b".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      r.exitStatus = 0;
      r.output = usage(program);
      return r;
    }
    bool* flag = name == "render"   ? &r.options.render
                 : name == "json"   ? &r.options.json
                 : name == "strict" ? &r.options.strict
                                    : nullptr;
    if (flag) {
      // A flag does not take the next argument: in "-json false" the word false ends the options
      // and becomes the first document.
      if (hasValue && !parseBool(value, flag)) {
        return failure(program, "invalid boolean value " + nextboot::quote(value) + " for -" +
                                    name + ": parse error");
      }
      if (!hasValue) *flag = true;
      continue;
    }
    if (name != "cmdline" && name != "karg") {
      return failure(program, "flag provided but not defined: -" + name);
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return failure(program, "flag needs an argument: -" + name);
      // Taken whatever it looks like: "-cmdline -json" names a file called -json.
      value = args[++i];
    }
    if (name == "cmdline") {
      r.options.cmdline = value;
    } else {
      r.options.kargs.push_back(value);
    }
  }
  r.options.documents.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (r.options.documents.empty()) return failure(program, "no DOCUMENT given");
  return r;
}

}  // namespace zelvo_validate
