#pragma once

// The check of one boot action: the document and the chain it names, read
// and evaluated by the client's own decoder and template engine, without
// fetching, writing or running anything. What it finds is a list of
// findings, each tied to a member of a document by a JSON pointer.

#include <memory>
#include <string>
#include <vector>

#include "nextboot/base/reader.h"
#include "nextboot/base/string_map.h"

namespace zelvo_validate {

enum class Severity { kError, kWarning, kInfo };

// "error", "warning", "info".
const char* severityName(Severity s);

struct Finding {
  std::string document;  // as given on the command line, or the chain's URL
  std::string pointer;   // RFC 6901; empty for the whole document
  Severity severity;
  std::string message;
};

struct Outcome {
  std::vector<Finding> findings;
  // The record as the report's "debug.config" would show it after the
  // evaluation of the last document of the chain; empty when the check
  // did not get that far (a document that cannot be read, a chain that
  // leads to a server or past the bound).
  std::string rendering;
};

// What stands in a file spec's "name" where the client would put the path
// of the temporary file it stages: "/tmp/" and the file name with "-"
// after it, with "RANDOM" in place of the random digits (where the last
// "*" of the name stands, if it has one).
std::string stagedPlaceholder(const std::string& fileName);

// Opens the local file `path` for reading as the client opens a file://
// document, with its error texts ("open PATH: no such file or directory").
nextboot::Error openLocal(const std::string& path, std::unique_ptr<nextboot::Reader>* out);

// Checks the boot action `document`: "-" reads `standardInput`, a
// "file://" URL names the path after those seven characters, anything else
// is a path. `kargs` are the kernel parameters that the templates see,
// before the document's own "kargs" are merged in.
Outcome checkDocument(const std::string& document, const nextboot::StringMap& kargs,
                      nextboot::Reader& standardInput);

}  // namespace zelvo_validate
