#pragma once

// Action retrieval: where a configuration document comes from (a local
// file, a form POST or a download) and what a load does with the kernel
// parameters. The form POST and the report are in http/post.h and
// retrieval/report.h; decoding is the record's (v1_json.h).

#include <cstdint>
#include <memory>
#include <string>

#include "nextboot/base/deadline.h"
#include "nextboot/base/error.h"
#include "nextboot/base/platform.h"
#include "nextboot/base/reader.h"
#include "nextboot/base/string_map.h"
#include "nextboot/download/tempfile.h"

namespace nextboot::retrieval {

// The source of one document. Destroying it closes the stream and then
// removes the temporary file of a download, ignoring a failure to remove.
class DocumentSource {
 public:
  DocumentSource() = default;
  ~DocumentSource();
  DocumentSource(const DocumentSource&) = delete;
  DocumentSource& operator=(const DocumentSource&) = delete;

  // The document, cut off at the limit openDocument was given.
  Reader& reader() { return *limited_; }

 private:
  friend Error openDocument(Platform&, const std::string&, const std::string&, Clock::duration,
                            uint64_t, const Error&, DocumentSource*);
  download::TempFile downloaded_;  // a download's file, removed after the reader is closed
  std::unique_ptr<Reader> reader_;
  std::unique_ptr<LimitedReader> limited_;  // reads reader_
};

// Opens the document at `url` into `*out`: a "file://" URL names a local
// path (taken as it stands, whatever the method); otherwise "POST" posts an
// empty form and "GET" downloads into a temporary "getdownload-" file,
// each under `timeout`. Whatever the source, more than `maxBytes` fails
// with `tooLarge`: a download at once, a file or a post when the reader
// gets past them. Errors come back unchanged; a failed download leaves no
// file.
Error openDocument(Platform& platform, const std::string& url, const std::string& method,
                   Clock::duration timeout, uint64_t maxBytes, const Error& tooLarge,
                   DocumentSource* out);

// Adds to `kargs` each parameter of `loaded` that it lacks, in no fixed
// order, logging "Info: NAME=VALUE" for one added and "Warning: ignoring
// ...; preserving current value ..." for one it already holds.
void mergeKargs(Platform& platform, StringMap& kargs, StringMap& loaded);

// Writes `kargs` to the platform's output as one line, map[a:1 b:2 quiet:].
void printKargs(Platform& platform, const StringMap& kargs);

// The most documents a chain may link before the load gives up, and the
// error then ("chain longer than 100 links: not following URL").
inline constexpr int kMaxChainLinks = 100;
Error chainTooLong(const std::string& url);

}  // namespace nextboot::retrieval
