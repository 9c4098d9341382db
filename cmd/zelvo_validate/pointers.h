#pragma once

// Where the members of a configuration document stand in its text, as
// JSON pointers (RFC 6901) that name each member as the document wrote it:
// member names of the document and of "v1" match regardless of case, so
// "/V1/Commands/2" rather than "/v1/commands/2" when the document says so.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "nextboot/base/error.h"

namespace zelvo_validate {

// The pointers of one document's members, for the structure that its
// decoding gives: where a member was given twice, the one that the
// decoding keeps (the last; for the entries of a repeated "vars", "files",
// "env" or "kargs", the last member that gave the entry).
struct DocumentPointers {
  std::string kargs, body;  // the members "kargs" and "v1"
  std::string chain, vars, files, env, commands;
  std::map<std::string, std::string> kargEntries, varEntries, fileEntries, envEntries;
  std::map<std::string, std::map<std::string, std::string>> specEntries;  // file, key
  // Members of the document and of "v1" that name no field, in order.
  std::vector<std::string> unknown;
  // The member that the reader took last: the one of the wrong kind when
  // the decoding failed on one.
  std::string last;

  // The pointers of entries and members, made up from the field names
  // where the document gave none (a member it never wrote).
  std::string karg(const std::string& name) const;
  std::string var(const std::string& name) const;
  std::string file(const std::string& name) const;
  std::string specKey(const std::string& file, const std::string& key) const;
  std::string envEntry(const std::string& name) const;
  std::string command(size_t index) const;
  std::string chainMember() const;
  std::string kargsMember() const;
};

// `text` escaped as one reference token of a pointer ("~" as "~0", "/" as
// "~1").
std::string pointerToken(std::string_view text);

// Follows the document in `text` with the client's own reading of it and
// stores where its members stand. Returns the reader's error, as the
// decoding of the document does.
nextboot::Error readPointers(std::string_view text, DocumentPointers* out);

}  // namespace zelvo_validate
