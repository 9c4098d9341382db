// zelvo_validate: checks boot actions before any machine runs them.

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cmd/zelvo_validate/check.h"
#include "cmd/zelvo_validate/options.h"
#include "cmd/zelvo_validate/output.h"
#include "nextboot/base/reader.h"
#include "nextboot/cmdline.h"

namespace {

void writeOut(FILE* to, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

// The whole of the file `path`, the way the checked documents are opened.
nextboot::Error readFile(const std::string& path, std::string* out) {
  std::unique_ptr<nextboot::Reader> source;
  if (nextboot::Error err = zelvo_validate::openLocal(path, &source)) return err;
  char buf[4096];
  for (;;) {
    size_t got = 0;
    if (nextboot::Error err = source->read(buf, sizeof buf, &got)) return err;
    // No bytes without an error is the end of the file.
    if (got == 0) return {};
    out->append(buf, got);
  }
}

int run(const std::vector<std::string>& args) {
  using namespace zelvo_validate;
  ParsedArgs parsed = parseArgs(args);
  if (parsed.exitStatus >= 0) {
    writeOut(stderr, parsed.output);
    return parsed.exitStatus;
  }
  const Options& options = parsed.options;

  nextboot::StringMap kargs;
  if (!options.cmdline.empty()) {
    std::string text;
    if (nextboot::Error err = readFile(options.cmdline, &text)) {
      writeOut(stderr, args[0] + ": -cmdline: " + err.text() + "\n");
      return 2;
    }
    kargs = nextboot::parseCmdline(text);
  }
  for (const std::string& karg : options.kargs) {
    // Only the first "=" splits: "root=UUID=7" gives the name root and the value UUID=7, while a
    // bare "quiet" gets the empty value. A -karg replaces a parameter of the same name from
    // -cmdline or an earlier -karg.
    size_t eq = karg.find('=');
    kargs.insert_or_assign(karg.substr(0, eq), eq == std::string::npos ? "" : karg.substr(eq + 1));
  }

  // The duplicate gives the reader a descriptor of its own. One reader serves the whole list, so a
  // second "-" goes on after what the first consumed.
  nextboot::FdReader standardInput(::dup(STDIN_FILENO), "/dev/stdin");
  std::vector<Finding> findings;
  std::string renderings;
  for (const std::string& document : options.documents) {
    // The checker works on its own copy of kargs, so what one document merges in is not seen by
    // the next.
    Outcome outcome = checkDocument(document, kargs, standardInput);
    findings.insert(findings.end(), outcome.findings.begin(), outcome.findings.end());
    if (!outcome.rendering.empty()) renderings += outcome.rendering + "\n";
  }
  // Has to come before the report and the exit status, which both read the severities: a lone
  // warning then gives 1 instead of 0.
  if (options.strict) makeStrict(findings);

  // With -render the renderings alone go to standard output.
  const std::string report = options.json ? jsonForm(findings) : textForm(findings);
  if (options.render) {
    writeOut(stdout, renderings);
    writeOut(stderr, report);
  } else {
    writeOut(stdout, report);
  }
  return hasError(findings) ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A standard exception ends with 1, as an error finding does, and not with the 2 of a usage
  // error.
  try {
    return run(std::vector<std::string>(argv, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zelvo_validate: %s\n", e.what());
    return 1;
  }
}
