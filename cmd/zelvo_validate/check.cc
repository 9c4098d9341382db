#include "cmd/zelvo_validate/check.h"

#include <fcntl.h>

#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "cmd/zelvo_validate/pointers.h"
#include "nextboot/base/hex.h"
#include "nextboot/base/quote.h"
#include "nextboot/base/url_mask.h"
#include "nextboot/evaluate/evaluate.h"
#include "nextboot/http/url.h"
#include "nextboot/retrieval/document.h"
#include "nextboot/v1.h"
#include "nextboot/v1_json.h"
#include "nextboot/v1_template.h"

namespace zelvo_validate {
namespace {

using nextboot::Config;
using nextboot::Error;
using nextboot::quote;
using nextboot::Reader;
using nextboot::StringMap;
using nextboot::TemplateScope;
using nextboot::Value;

constexpr std::string_view kFilePrefix = "file://";
constexpr std::string_view kNoValue = "<no value>";

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

size_t countOf(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// Hands on what `inner` reads and keeps a copy of it: the decoding reads a
// document once, and the pointers are read from the same text afterwards.
class KeepingReader final : public Reader {
 public:
  explicit KeepingReader(Reader& inner) : inner_(inner) {}
  Error read(char* buf, size_t n, size_t* got) override {
    Error err = inner_.read(buf, n, got);
    text_.append(buf, *got);
    return err;
  }
  const std::string& text() const { return text_; }

 private:
  Reader& inner_;
  std::string text_;
};

// One document of the chain as it was read.
struct Document {
  std::string name;
  std::unique_ptr<Config> config;  // null for the document null
  DocumentPointers pointers;

  const nextboot::V1* body() const { return config ? config->V1.get() : nullptr; }
  std::string chain() const { return body() ? body()->Chain : std::string(); }
};

// Why the client could not fetch `url` over HTTP, worded as its download
// says it, found without a request; none for an http or https URL that a
// server might answer.
Error offlineFetchProblem(const std::string& url) {
  nextboot::http::ParsedURL parsed;
  if (Error err = nextboot::http::parseURL(url, &parsed)) return err;
  if (Error cause = parsed.transportProblem()) {
    return Error("Head \"" + nextboot::maskPassword(parsed.display()) + "\": " + cause.text());
  }
  return {};
}

class Checker {
 public:
  Checker(StringMap kargs, Reader& standardInput) : stdin_(standardInput) {
    config_.Kargs = std::move(kargs);
  }

  Outcome run(const std::string& document);

 private:
  void add(const std::string& document, std::string pointer, Severity severity,
           std::string message) {
    if (!seen_.insert({document, pointer, message}).second) return;
    out_.findings.push_back({document, std::move(pointer), severity, std::move(message)});
  }
  void error(const Document& d, std::string pointer, std::string message) {
    add(d.name, std::move(pointer), Severity::kError, std::move(message));
  }
  void warn(const Document& d, std::string pointer, std::string message) {
    add(d.name, std::move(pointer), Severity::kWarning, std::move(message));
  }

  // Reads the document `name` from `source`; on failure adds its finding
  // and returns null.
  std::unique_ptr<Document> read(const std::string& name, Reader& source);
  // Opens and reads `name` ("-", a file:// URL or a path). An open error
  // is a finding of `from` at its "chain" member, which names `name`, or
  // of the document itself when nothing names it.
  std::unique_ptr<Document> load(const std::string& name, const Document* from);
  // What the client would make of the members of a document it loads.
  void look(const Document& d, bool first);
  // Follows the chain from `first`; the last document, or null when the
  // client would fail on the way or the chain leaves the local files.
  Document* follow(Document& first);
  // Evaluates the body of `last`, which it takes over, into config_ as
  // the client would.
  void evaluate(Document& last);
  void evaluateFiles(const Document& d);
  void checkFile(const Document& d, const std::string& name, nextboot::FileSpec& spec);
  void evaluateCommands(const Document& d);
  void checkWords(const Document& d, const std::string& pointer, const Value& command);

  nextboot::evaluate::RenderFn renderer(const Document& d, TemplateScope scope,
                                        std::string pointer);

  Reader& stdin_;
  Config config_;
  Outcome out_;
  std::set<std::tuple<std::string, std::string, std::string>> seen_;
  std::map<std::string, std::unique_ptr<Document>> chained_;  // by the URL that named it
};

std::unique_ptr<Document> Checker::read(const std::string& name, Reader& source) {
  auto d = std::make_unique<Document>();
  d->name = name;
  nextboot::LimitedReader limited(source, nextboot::kMaxDocumentBytes,
                                  nextboot::documentTooLarge());
  KeepingReader keeping(limited);
  if (Error err = nextboot::decodeConfig(keeping, &d->config)) {
    // A value of the wrong kind is met after its member was named; the
    // pointer says which. Syntax errors name the character themselves.
    DocumentPointers pointers;
    std::string pointer;
    if (startsWith(err.text(), "json: cannot unmarshal") &&
        readPointers(keeping.text(), &pointers).text() == err.text()) {
      pointer = pointers.last;
    }
    error(*d, pointer, err.text());
    return nullptr;
  }
  (void)readPointers(keeping.text(), &d->pointers);
  return d;
}

std::unique_ptr<Document> Checker::load(const std::string& name, const Document* from) {
  if (name == "-" && !from) return read(name, stdin_);
  std::string path = startsWith(name, kFilePrefix) ? name.substr(kFilePrefix.size()) : name;
  std::unique_ptr<Reader> source;
  if (Error err = openLocal(path, &source)) {
    if (from) {
      error(*from, from->pointers.chainMember(), err.text());
    } else {
      add(name, "", Severity::kError, err.text());
    }
    return nullptr;
  }
  return read(name, *source);
}

void Checker::look(const Document& d, bool first) {
  for (const std::string& p : d.pointers.unknown) warn(d, p, "unknown member, ignored");
  if (!d.config) {
    warn(d, "", "the document is null: the client has nothing to chain or run");
    return;
  }
  if (!d.body()) warn(d, "", "no \"v1\" member: the client has nothing to chain or run");
  if (!d.config->Kargs.empty()) {
    if (first) {
      // As the client's -add-kargs merges them: a parameter already given
      // keeps its value.
      for (const auto& [k, v] : d.config->Kargs) config_.Kargs.emplace(k, v);
    } else {
      warn(d, d.pointers.kargsMember(), "ignored: only the first document's \"kargs\" are merged");
    }
  }
  const nextboot::V1* body = d.body();
  if (!body || body->Chain.empty()) return;
  static const char* kReplaced =
      "ignored: the document names a chain, and the body of the chained document replaces this "
      "one";
  const DocumentPointers& p = d.pointers;
  if (!body->Vars.empty()) warn(d, p.vars, kReplaced);
  if (!body->Files.empty()) warn(d, p.files, kReplaced);
  if (!body->Env.empty()) warn(d, p.env, kReplaced);
  if (!body->Commands.empty()) warn(d, p.commands, kReplaced);
}

Document* Checker::follow(Document& first) {
  Document* d = &first;
  bool loopNoted = false;
  for (int links = 0; !d->chain().empty(); ++links) {
    const std::string url = d->chain();
    const std::string pointer = d->pointers.chainMember();
    if (links == nextboot::kMaxChainLinks) {
      error(*d, pointer, nextboot::chainTooLong(url).text());
      return nullptr;
    }
    if (auto it = chained_.find(url); it != chained_.end()) {
      if (!loopNoted) {
        add(d->name, pointer, Severity::kInfo,
            "the chain comes back to " + nextboot::maskPassword(url) +
                ", loaded before: the client follows it until the bound");
        loopNoted = true;
      }
      d = it->second.get();
      continue;
    }
    if (!startsWith(url, kFilePrefix)) {
      if (Error err = offlineFetchProblem(url)) {
        error(*d, pointer, err.text());
      } else {
        add(d->name, pointer, Severity::kInfo,
            "not fetched: the chain goes on at " + nextboot::maskPassword(url) +
                ", whose documents are not checked");
      }
      return nullptr;
    }
    std::unique_ptr<Document> next = load(url, d);
    if (!next) return nullptr;
    look(*next, false);
    d = next.get();
    chained_.emplace(url, std::move(next));
  }
  return d;
}

nextboot::evaluate::RenderFn Checker::renderer(const Document& d, TemplateScope scope,
                                               std::string pointer) {
  return [this, &d, scope, pointer](std::string_view text, std::string* out) -> Error {
    if (!nextboot::hasActions(text)) {
      out->assign(text);
      return {};
    }
    nextboot::TemplateInput input;
    input.kargs = &config_.Kargs;
    if (scope & nextboot::kScopeVars) input.vars = &config_.V1->Vars;
    if (scope & nextboot::kScopeFiles) input.files = &config_.V1->Files;
    std::vector<std::string> absent;
    input.absentKargs = &absent;
    Error err = nextboot::renderTemplate(text, input, out);
    for (const std::string& name : absent) {
      warn(d, pointer,
           "kargs " + quote(name) +
               " names a kernel parameter that is not given: it renders as the empty text");
    }
    if (!err && countOf(*out, kNoValue) > countOf(text, kNoValue)) {
      warn(d, pointer,
           "the rendered text holds \"<no value>\": the template names a key that is not there");
    }
    return err;
  };
}

void Checker::evaluate(Document& last) {
  // Moved, never copied: a document may nest values thousands deep.
  config_.V1 = last.config && last.config->V1 ? std::move(last.config->V1)
                                              : std::make_unique<nextboot::V1>();
  nextboot::V1& body = *config_.V1;
  const DocumentPointers& p = last.pointers;

  // Each entry on its own, so that every faulty one is found; the client
  // stops at the first. An entry that fails keeps what the document gave.
  for (auto& [name, value] : body.Vars) {
    std::map<std::string, Value> one;
    one.emplace(name, std::move(value));
    const std::string pointer = p.var(name);
    if (Error err =
            nextboot::evaluate::renderVars(one, renderer(last, nextboot::kScopeNone, pointer))) {
      error(last, pointer, err.text());
    }
    value = std::move(one.begin()->second);
  }
  evaluateFiles(last);
  for (auto& [name, value] : body.Env) {
    StringMap one{{name, value}};
    const std::string pointer = p.envEntry(name);
    const TemplateScope all = nextboot::kScopeVars | nextboot::kScopeFiles;
    if (Error err = nextboot::evaluate::renderEnv(one, renderer(last, all, pointer))) {
      error(last, pointer, err.text());
    } else {
      value = std::move(one.begin()->second);
    }
  }
  evaluateCommands(last);
}

void Checker::evaluateFiles(const Document& d) {
  for (auto& [name, spec] : config_.V1->Files) {
    checkFile(d, name, spec);
    // Whatever failed, the templates that name the file see a path, so
    // that one fault gives one finding.
    spec["name"] = stagedPlaceholder(name);
  }
}

void Checker::checkFile(const Document& d, const std::string& name, nextboot::FileSpec& spec) {
  const std::string pointer = d.pointers.file(name);
  auto url = spec.find("url");
  if (url == spec.end()) {
    error(d, pointer, nextboot::ErrFileSpecURLKeyNotFound.text());
    return;
  }
  const std::string urlPointer = d.pointers.specKey(name, "url");
  std::string evaluated;
  if (Error err = renderer(d, nextboot::kScopeVars, urlPointer)(url->second, &evaluated)) {
    error(d, urlPointer, err.text());
    return;
  }
  url->second = std::move(evaluated);
  if (name.find('/') != std::string::npos) {
    error(d, pointer, "createtemp " + name + "-: pattern contains path separator");
    return;
  }
  // The download's own checks, in its order, before any request.
  nextboot::http::ParsedURL parsed;
  if (Error err = nextboot::http::parseURL(url->second, &parsed)) {
    error(d, urlPointer, err.text());
    return;
  }
  auto sha256 = spec.find("sha256");
  if (sha256 == spec.end()) {
    warn(d, pointer, "no \"sha256\": the download is not verified");
  } else {
    const std::string shaPointer = d.pointers.specKey(name, "sha256");
    std::string digest;
    if (Error err = nextboot::hexDecode(sha256->second, &digest)) {
      error(d, shaPointer, err.text());
      return;
    }
    if (sha256->second.size() != 64) {
      warn(d, shaPointer,
           "not 64 hexadecimal digits: the download fails with \"checksum mismatch\"");
    }
  }
  if (Error err = offlineFetchProblem(url->second)) error(d, urlPointer, err.text());
}

void Checker::evaluateCommands(const Document& d) {
  const TemplateScope all = nextboot::kScopeVars | nextboot::kScopeFiles;
  std::vector<Value>& commands = config_.V1->Commands;
  for (size_t i = 0; i < commands.size(); ++i) {
    Value& command = commands[i];
    const std::string pointer = d.pointers.command(i);
    if (command.isString()) {
      std::vector<Value> one;
      one.push_back(std::move(command));
      Error err = nextboot::evaluate::renderCommands(one, renderer(d, all, pointer));
      command = std::move(one[0]);
      if (err) {
        error(d, pointer, err.text());
        continue;
      }
    } else if (command.isList()) {
      nextboot::List& words = command.asList();
      for (size_t j = 0; j < words.size(); ++j) {
        const std::string wordPointer = pointer + "/" + std::to_string(j);
        nextboot::List word;
        word.push_back(std::move(words[j]));
        std::vector<Value> one;
        one.emplace_back(std::move(word));
        if (Error err = nextboot::evaluate::renderCommands(one, renderer(d, all, wordPointer))) {
          error(d, wordPointer, err.text());
        }
        words[j] = std::move(one[0].asList()[0]);
      }
    } else {
      warn(d, pointer, "neither a text nor a list: the command is skipped");
      continue;
    }
    checkWords(d, pointer, command);
  }
}

void Checker::checkWords(const Document& d, const std::string& pointer, const Value& command) {
  const nextboot::List& words = command.asList();
  if (words.empty()) {
    warn(d, pointer, "the command has no words: it is skipped");
    return;
  }
  bool allEmpty = true;
  for (const Value& w : words) {
    if (!w.isString() || !w.asString().empty()) allEmpty = false;
  }
  if (allEmpty) {
    warn(d, pointer, "every word of the command is empty: it cannot start");
  } else if (words[0].isString() && words[0].asString().empty()) {
    warn(d, pointer, "the first word of the command, the program, is empty: it cannot start");
  }
}

Outcome Checker::run(const std::string& document) {
  std::unique_ptr<Document> first = load(document, nullptr);
  if (!first) return std::move(out_);
  look(*first, true);
  Document* last = follow(*first);
  if (!last) return std::move(out_);
  evaluate(*last);
  out_.rendering = config_.String();
  return std::move(out_);
}

}  // namespace

Error openLocal(const std::string& path, std::unique_ptr<Reader>* out) {
  // The system would read the path only up to a NUL, and open another file.
  if (path.find('\0') != std::string::npos) return nextboot::systemError("open", path, EINVAL);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nextboot::systemError("open", path, errno);
  *out = std::make_unique<nextboot::FdReader>(fd, path);
  return {};
}

const char* severityName(Severity s) {
  switch (s) {
    case Severity::kError:
      return "error";
    case Severity::kWarning:
      return "warning";
    case Severity::kInfo:
      return "info";
  }
  return "";
}

std::string stagedPlaceholder(const std::string& fileName) {
  std::string pattern = fileName + "-";
  size_t star = pattern.rfind('*');
  if (star == std::string::npos) return "/tmp/" + pattern + "RANDOM";
  return "/tmp/" + pattern.substr(0, star) + "RANDOM" + pattern.substr(star + 1);
}

Outcome checkDocument(const std::string& document, const StringMap& kargs, Reader& standardInput) {
  Checker checker(kargs, standardInput);
  return checker.run(document);
}

}  // namespace zelvo_validate
