#include "nextboot/v1.h"

#include <string>

#include "nextboot/base/map_order.h"
#include "nextboot/base/url_mask.h"
#include "nextboot/cmdline.h"
#include "nextboot/commands/environment.h"
#include "nextboot/commands/runner.h"
#include "nextboot/download/staging.h"
#include "nextboot/evaluate/evaluate.h"
#include "nextboot/retrieval/document.h"
#include "nextboot/retrieval/report.h"
#include "nextboot/v1_json.h"
#include "nextboot/v1_template.h"
#include "util/scope_exit.h"

// The record's operations: each step is a call into the module that does
// the work, given only the data it needs.
namespace nextboot {

const Error ErrActionURLKeyNotFound("Action URL key not found");
const Error ErrFileSpecURLKeyNotFound("URL key not found in file spec");

Error documentTooLarge() {
  // Built on the first call and shared by later ones; with the limit at 64 << 20 the text names
  // 67108864 bytes.
  static const Error tooLarge("configuration document larger than " +
                              std::to_string(kMaxDocumentBytes) + " bytes");
  return tooLarge;
}

Error Config::ParseCmdline(std::string_view text) {
  platform().logf("Parsing kernel parameters from: {}", text);
  Kargs = parseCmdline(text);
  return {};
}

Error Config::Run(const std::string& actionKey, bool addKargs, bool dryRun) {
  auto it = Kargs.find(actionKey);
  // Logged before the check, so a missing parameter still leaves a line, with an empty URL.
  platform().logf("Loading config from: {}", it == Kargs.end() ? "" : maskPassword(it->second));
  if (it == Kargs.end()) return ErrActionURLKeyNotFound;
  // Loads only add to Kargs, and adding to a map moves none of its entries:
  // the reference stays valid throughout.
  const std::string& url = it->second;
  if (Error err = loadAction(url, "POST", addKargs)) return err;
  if (Error err = maybeLoadChain()) return err;
  platform().log("Running commands");
  return runCommands(dryRun);
}

Error Config::maybeLoadChain() {
  // A chain that keeps naming further documents (or loops back to one it
  // has loaded) would otherwise be followed for ever.
  for (int links = 0; V1 && !V1->Chain.empty(); ++links) {
    const std::string url = V1->Chain;
    if (links == retrieval::kMaxChainLinks) return retrieval::chainTooLong(url);
    platform().log("Running chain " + maskPassword(url));
    if (Error err = loadAction(url, "GET", false)) return err;
  }
  return {};
}

Error Config::loadAction(const std::string& url, const std::string& method, bool addKargs) {
  retrieval::DocumentSource source;
  if (Error err =
          retrieval::openDocument(platform(), url, method, platform().limits().serverExchange,
                                  kMaxDocumentBytes, documentTooLarge(), &source)) {
    return err;
  }
  std::unique_ptr<Config> loaded;
  if (Error err = decodeConfig(source.reader(), &loaded)) return err;

  if (!loaded || !loaded->V1) {
    platform().log("The loaded document has no body: nothing to chain or run");
  }
  if (addKargs && loaded) retrieval::mergeKargs(platform(), Kargs, loaded->Kargs);
  retrieval::printKargs(platform(), Kargs);
  // A document without a body counts as a body with nothing in it.
  V1 = loaded && loaded->V1 ? std::move(loaded->V1) : std::make_unique<nextboot::V1>();
  return {};
}

Error Config::Report(const std::string& reportKey, http::FormValues& values, bool dryRun) {
  auto it = Kargs.find(reportKey);
  std::string url = it == Kargs.end() ? "" : it->second;
  platform().logf("Reporting values using {}={}", reportKey, maskPassword(url));
  if (it == Kargs.end()) return ErrActionURLKeyNotFound;
  values["debug.config"] = {String()};
  return retrieval::sendReport(platform(), url, values, platform().limits().serverExchange, dryRun);
}

Error Config::evaluateAsTemplate(std::string_view text, TemplateScope scope, std::string* out) {
  if (!hasActions(text)) {
    out->assign(text);
    return {};
  }
  TemplateInput input;
  input.kargs = &Kargs;
  if (V1) {
    // A scope bit that is not set leaves its pointer untouched, so the template is not given that
    // data; kargs is passed in every scope.
    if (scope & kScopeVars) input.vars = &V1->Vars;
    if (scope & kScopeFiles) input.files = &V1->Files;
  }
  return renderTemplate(text, input, out);
}

Error Config::runCommands(bool dryRun) {
  if (!V1) return {};
  if (Error err = evaluateVars()) return err;

  Error staged = evaluateAndDownloadFiles(dryRun);
  util::ScopeExit removeFiles([this] { cleanupFiles(); });
  if (staged) return staged;

  if (Error err = evaluateEnv()) return err;
  if (Error err = evaluateCommands()) return err;

  const commands::EnvRecord overlay = commands::updateCurrentEnv(V1->Env, {});
  util::ScopeExit restoreEnv(
      [&overlay] { (void)commands::updateCurrentEnv(overlay.saved, overlay.wasUnset); });
  return commands::runCommandList(platform(), V1->Commands, dryRun);
}

namespace {

// Renders through the record's templates with the data of `scope`.
evaluate::RenderFn renderer(Config& config, TemplateScope scope) {
  return [&config, scope](std::string_view text, std::string* out) {
    return config.evaluateAsTemplate(text, scope, out);
  };
}

constexpr TemplateScope kScopeAll = kScopeVars | kScopeFiles;

}  // namespace

Error Config::evaluateVars() {
  if (!V1) return {};
  return evaluate::renderVars(V1->Vars, renderer(*this, kScopeNone));
}

Error Config::evaluateEnv() {
  if (!V1) return {};
  return evaluate::renderEnv(V1->Env, renderer(*this, kScopeAll));
}

Error Config::evaluateCommands() {
  if (!V1) return {};
  return evaluate::renderCommands(V1->Commands, renderer(*this, kScopeAll));
}

Error Config::evaluateAndDownloadFiles(bool dryRun) {
  if (!V1) return {};
  for (auto it : randomOrder(V1->Files)) {
    FileSpec& spec = it->second;
    auto url = spec.find("url");
    if (url == spec.end()) return ErrFileSpecURLKeyNotFound;
    std::string evaluated;
    if (Error err = evaluateAsTemplate(url->second, kScopeVars, &evaluated)) return err;
    url->second = std::move(evaluated);
    std::string staged;
    if (Error err = download::stageFile(platform(), it->first, url->second, spec,
                                        platform().limits().fileDownload, dryRun, &staged)) {
      return err;
    }
    stagedFiles_.insert(std::move(staged));
  }
  return {};
}

void Config::cleanupFiles() {
  if (V1) {
    for (auto it : randomOrder(V1->Files)) {
      // A "name" that staging did not write came with the document: that
      // file is not ours to remove.
      auto name = it->second.find("name");
      if (name != it->second.end() && stagedFiles_.contains(name->second)) {
        download::removeStagedFile(platform(), it->second);
      }
    }
  }
  stagedFiles_.clear();
}

}  // namespace nextboot
