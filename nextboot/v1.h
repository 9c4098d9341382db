#pragma once

// The configuration record, the hub of the client: `Config` (the kernel
// parameters and the body `V1` of the last document) and its operations,
// each a short call into a folder below that is handed only the data it
// needs. Its JSON is in v1_json.h, its template data in v1_template.h.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nextboot/base/error.h"
#include "nextboot/base/platform.h"
#include "nextboot/base/string_map.h"
#include "nextboot/file_spec.h"
#include "nextboot/http/form.h"
#include "nextboot/json/value.h"

namespace nextboot {

// The values of a document (variables, commands) are JSON values.
using json::List;
using json::Map;
using json::Value;

// Selects the data a template sees: bit 1 offers "vars", bit 2 "files".
using TemplateScope = unsigned;
inline constexpr TemplateScope kScopeNone = 0;
inline constexpr TemplateScope kScopeVars = 1;
inline constexpr TemplateScope kScopeFiles = 2;

// The body of a configuration document.
struct V1 {
  std::string Chain;
  std::map<std::string, Value> Vars;
  std::map<std::string, FileSpec> Files;
  StringMap Env;
  std::vector<Value> Commands;
};

// Configuration documents larger than this are refused, with the error
// documentTooLarge(): they are small, and a source that goes on and on
// must not take the machine's memory or temporary space with it.
inline constexpr size_t kMaxDocumentBytes = size_t{64} << 20;
Error documentTooLarge();

// The most bytes that String() renders. A record of a few kilobytes nested
// ten thousand levels deep would render to gigabytes; past the bound the
// rendering is the error text "json: rendering larger than N bytes".
inline constexpr size_t kMaxRenderBytes = kMaxDocumentBytes;

// The fixed errors, shared values so callers can tell them apart.
extern const Error ErrActionURLKeyNotFound;    // "Action URL key not found"
extern const Error ErrFileSpecURLKeyNotFound;  // "URL key not found in file spec"

// The one configuration record of the process: the kernel parameters and
// the body of the last loaded document. Every step works on it in place.
class Config {
 public:
  // A record whose steps log, time and limit themselves through `platform`,
  // which must outlive it; without one, through hostPlatform().
  Config() : platform_(&hostPlatform()) {}
  explicit Config(Platform& platform) : platform_(&platform) {}

  StringMap Kargs;
  std::unique_ptr<nextboot::V1> V1;

  Platform& platform() const { return *platform_; }

  // Replaces Kargs with the parameters of the kernel command line `text`.
  // Never fails.
  Error ParseCmdline(std::string_view text);

  // The record as indented JSON (four spaces), map keys in byte order; the
  // writer's error text in its place when it cannot be rendered (larger
  // than kMaxRenderBytes, or holding a number JSON cannot write).
  std::string String() const;

  // One attempt: loads the action named by kernel parameter `actionKey`
  // (by POST or from a file:// URL), follows the chain and runs the
  // commands. Errors come back unchanged.
  Error Run(const std::string& actionKey, bool addKargs, bool dryRun);

  // Adds "debug.config" to `values` and posts them to the URL in kernel
  // parameter `reportKey` (logged instead in a dry run).
  Error Report(const std::string& reportKey, http::FormValues& values, bool dryRun);

  // Renders `text` as a template named "tmpl" with the `kargs` function and
  // the data selected by `scope`. On error `*out` is left empty.
  Error evaluateAsTemplate(std::string_view text, TemplateScope scope, std::string* out);

  // Follows V1->Chain until it is empty.
  Error maybeLoadChain();
  // Loads one document from `url` ("POST" or "GET") and makes its body the
  // current one; a failed load leaves the record unchanged.
  Error loadAction(const std::string& url, const std::string& method, bool addKargs);

  // Evaluates the body, stages its files, overlays its environment and runs
  // its commands; restores the environment and removes the files on return.
  Error runCommands(bool dryRun);

  // Rewrite V1 in place into plain text (see evaluate/evaluate.h).
  Error evaluateVars();
  Error evaluateEnv();
  Error evaluateCommands();

  // Stages every file spec into a temporary file; cleanupFiles removes them.
  Error evaluateAndDownloadFiles(bool dryRun);
  void cleanupFiles();

 private:
  Platform* platform_;
  // The files that staging created since the last clean-up: the only ones
  // the clean-up removes, whatever "name" a document gave its specs.
  std::set<std::string> stagedFiles_;
};

}  // namespace nextboot
