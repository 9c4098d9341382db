#include "cmd/zelvo_client/flags.h"

#include <string_view>

#include "nextboot/base/quote.h"

namespace zelvo_client {
namespace {

enum class Kind { kText, kBool };

// The member pointer that fits `kind` must be set, `text` for kText and `flag` for kBool; the
// other is null. Parsing and the listing follow it without a check.
struct Flag {
  const char* name;
  Kind kind;
  const char* help;
  std::string Options::*text;
  bool Options::*flag;
};

// In alphabetical order, as the usage listing shows them.
const Flag kFlags[] = {
    {"action", Kind::kText, "Execute the config loaded from the URL in this kernel parameter.",
     &Options::action, nullptr},
    {"add-kargs", Kind::kBool,
     "Combine the local kargs with those returned from the action url. Existing kargs are never "
     "replaced. Only useful for stage1.",
     nullptr, &Options::addKargs},
    {"cmdline", Kind::kText, "Read kernel cmdline parameters from the contents of this file.",
     &Options::cmdline, nullptr},
    {"dryrun", Kind::kBool,
     "Request all configs but do not run commands. May change state in the Zelvo server.", nullptr,
     &Options::dryRun},
    {"report", Kind::kText, "Report success or errors with the URL in this kernel parameter.",
     &Options::report, nullptr},
    {"retry", Kind::kBool, "Retry in case of failure.", nullptr, &Options::retry},
};

const Flag* lookup(std::string_view name) {
  for (const Flag& f : kFlags) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

// Accepts only these exact spellings, so "tRUE" and the empty string are refused. The comma
// expression stores the value and then returns true; on failure `*out` is left as it was.
bool parseBool(std::string_view s, bool* out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return *out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return *out = false, true;
  }
  return false;
}

}  // namespace

std::string usage(const std::string& program) {
  // The defaults shown are read from a fresh Options, so the listing follows the initialisers in
  // the header.
  const Options defaults;
  std::string out = "Usage of " + program + ":\n";
  for (const Flag& f : kFlags) {
    out += "  -";
    out += f.name;
    if (f.kind == Kind::kText) out += " string";
    out += "\n    \t";
    out += f.help;
    if (f.kind == Kind::kText) {
      out += " (default " + nextboot::quote(defaults.*f.text) + ")";
    } else if (defaults.*f.flag) {
      out += " (default true)";
    }
    out += "\n";
  }
  return out;
}

FlagResult parseFlags(const std::vector<std::string>& args) {
  FlagResult result;
  const std::string program = args.empty() ? std::string() : args[0];
  // Options stored before the error stay in the returned result, so callers must look at
  // exitStatus first.
  auto fail = [&](std::string message) {
    result.exitStatus = 2;
    result.output = message + "\n" + usage(program);
    return result;
  };
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    bool hasValue = false;
    std::string_view value;
    // Only the first '=' splits: "-cmdline=a=b" gives the value "a=b". An empty value, as in
    // "-report=", still counts as given. The value has to be cut out before `name` is shortened.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Flag* flag = lookup(name);
    if (!flag) {
      // Reached only for names that are not in the table; a value, as in "-h=3", is ignored.
      if (name == "help" || name == "h") {
        result.exitStatus = 0;
        result.output = usage(program);
        return result;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (flag->kind == Kind::kBool) {
      bool b = true;
      if (hasValue && !parseBool(value, &b)) {
        return fail("invalid boolean value " + nextboot::quote(value) + " for -" +
                    std::string(name) + ": parse error");
      }
      result.options.*flag->flag = b;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      // The next word is taken whatever it looks like, so "-cmdline -y" stores "-y"; advancing `i`
      // keeps it from being parsed as an option.
      value = args[++i];
    }
    result.options.*flag->text = std::string(value);
  }
  return result;
}

}  // namespace zelvo_client
