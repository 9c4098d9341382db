#pragma once

#include <memory>
#include <string_view>

#include "nextboot/base/error.h"
#include "nextboot/base/reader.h"
#include "nextboot/json/decode.h"

// The configuration document: the record read from JSON (its rendering is
// Config::String).
namespace nextboot {

class Config;  // v1.h

// Reads the first JSON value of `src` (nothing after it) as a configuration
// document into a new record. The document null gives `*out == nullptr`.
// On error `*out` is untouched and the reader's error text is returned
// ("EOF" for an empty source, "unexpected EOF" for a cut one).
//
// The source is read in chunks and never again once the value is complete,
// so it may be a stream that stays open. Member names of the document and
// of "v1" match exactly or regardless of case; unknown members are checked
// and dropped. A syntax error (nesting deeper than 10,000 levels included)
// stops at once; a value of the wrong kind, or a number too large for a
// double, is reported after the rest of the document was read. Repeated
// "kargs", "v1", "vars", "files" and "env" members merge; other repeated
// members replace the earlier value.
Error decodeConfig(Reader& src, std::unique_ptr<Config>* out);

// The same for a document held in memory.
Error decodeConfig(std::string_view text, std::unique_ptr<Config>* out);

// The types of the document as the JSON reader is told of them (their
// shapes, the names its errors give them, and which member of an object
// is which): the decoding above fills a record through it, and a reader
// that wants to know where each member stands in the text can follow the
// same document with a schema of its own built on it.
class DocumentShape : public json::Schema {
 public:
  enum Type : json::TypeId {
    kDoc = 2,   // the record
    kKargs,     // object of texts
    kBody,      // the "v1" object
    kVars,      // object of JSON values
    kFiles,     // object of file specs
    kSpec,      // one file spec: object of texts
    kEnv,       // object of texts
    kCommands,  // array of JSON values
    kText,      // a text (chain, or an entry of kargs, env or a file spec)
  };

  json::Shape shape(json::TypeId t) const override;
  const char* typeName(json::TypeId t) const override;
  json::Child child(json::TypeId parent, std::string_view key, const char* field) const override;
};

}  // namespace nextboot
