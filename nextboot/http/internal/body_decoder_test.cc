/*
 * Tests the body decoders by running hand-made wire bytes through them and comparing both the
 * decoded text and the exact error text. Each case goes through decode(), which stacks fresh
 * readers on a PieceReader and lets drain() pull the top one to its end or first error. It repeats
 * this over three piece sizes and two read sizes, so one expected row covers six runs that must
 * agree. The expected error strings are compared in full, so rewording an error in the decoders
 * breaks these tables.
 */
#include "nextboot/http/internal/body_decoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/raw_server.h"

namespace nextboot::http {
namespace {

using testutil::gzipped;
using testutil::inChunks;

// Hands out `data` in pieces of at most `piece` bytes, then `end` (none:
// the end of the stream).
class PieceReader : public Reader {
 public:
  PieceReader(std::string data, size_t piece, Error end = {})
      : data_(std::move(data)), piece_(piece), end_(std::move(end)) {}
  // Bytes and `end` never come in the same call: `end` is returned once the data is used up, and
  // again on later reads, which the repeat check in drain() relies on.
  Error read(char* buf, size_t n, size_t* got) override {
    *got = std::min({n, piece_, data_.size() - pos_});
    data_.copy(buf, *got, pos_);
    pos_ += *got;
    if (*got == 0) return end_;
    return {};
  }

 private:
  std::string data_;
  // Must be at least 1: with 0 the first read would hand out nothing and report the end with data
  // still left.
  size_t piece_;
  size_t pos_ = 0;
  Error end_;
};

// Both fields can be filled at once: `out` keeps the bytes that were delivered before the error in
// `err`.
struct Decoded {
  std::string out;
  std::string err;  // empty: none
};

// Reads `r` to its end or first error with reads of `n` bytes; an error
// must repeat on the next read.
Decoded drain(Reader& r, size_t n) {
  Decoded d;
  std::vector<char> buf(n);
  // The bound turns a reader that never ends into a test failure instead of a hang; with one-byte
  // reads it must stay well above the longest decoded text.
  for (int reads = 0; reads < 1000000; ++reads) {
    size_t got = 0;
    Error err = r.read(buf.data(), n, &got);
    // Appended before the error is looked at, so bytes wrongly delivered along with an error still
    // show up in the result.
    d.out.append(buf.data(), got);
    if (err) {
      EXPECT_EQ(got, 0u) << "bytes come before the error, not with it";
      d.err = err.text();
      size_t again = 0;
      EXPECT_EQ(r.read(buf.data(), n, &again).text(), d.err) << "the error repeats";
      return d;
    }
    // No bytes and no error is how a Reader tells the end of the stream.
    if (got == 0) return d;
  }
  ADD_FAILURE() << "no end";
  return d;
}

enum class Coding { kChunked, kGzip, kGzipInChunks };

// Decodes `wire` whole and in every piece size that matters, with large
// and one-byte reads: the result must not depend on how the bytes came.
Decoded decode(Coding coding, const std::string& wire, const Error& end = {}) {
  Decoded first;
  bool have = false;
  // The first size is larger than the wire, so a large read gets everything at once; 1 and 7 make
  // headers, size lines and trailers straddle reads.
  for (size_t piece : {wire.size() + 1, size_t{1}, size_t{7}}) {
    for (size_t n : {size_t{65536}, size_t{1}}) {
      PieceReader src(wire, std::max<size_t>(piece, 1), end);
      ChunkedReader chunks(src);
      // The path is src to chunks for kChunked, src to gz for kGzip, and src to chunks to gz for
      // kGzipInChunks. Both decoders are built each time, but only those on the path are read.
      Reader* in = coding == Coding::kGzip ? static_cast<Reader*>(&src) : &chunks;
      GzipReader gz(*in);
      Reader& top = coding == Coding::kChunked ? static_cast<Reader&>(chunks) : gz;
      Decoded d = drain(top, n);
      // The first run, whole wire and large reads, is the baseline; the other five are compared
      // with it, so callers need to check only the returned one.
      if (!have) {
        first = d;
        have = true;
      } else {
        EXPECT_EQ(d.out, first.out) << "piece " << piece << " read " << n;
        EXPECT_EQ(d.err, first.err) << "piece " << piece << " read " << n;
      }
    }
  }
  return first;
}

// Low byte first, as the gzip trailer wants it: 5 becomes 05 00 00 00.
std::string le32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}

// A gzip member with the header `header` around raw deflate data.
std::string member(const std::string& header, const std::string& deflated,
                   const std::string& data) {
  const auto* p = reinterpret_cast<const Bytef*>(data.data());
  // The trailer is the CRC-32 of `data`, then its length. `data` is not checked against
  // `deflated`, so cases that fail inside the deflate data can pass an empty string.
  return header + deflated +
         le32(static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(data.size())))) +
         le32(static_cast<uint32_t>(data.size()));
}

// The explicit length keeps the zero bytes, at which a plain C string would stop. Index 3 is the
// flag byte that HeaderFields changes.
const std::string kPlainHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
// "hello" as one stored deflate block.
const std::string kStoredHello("\x01\x05\x00\xfa\xffhello", 10);

TEST(ChunkedReader, FramingAndItsErrors) {
  struct Case {
    std::string wire, out, err;
  };
  // These two sit on either side of the line limit: 2 + 4092 + 2 for the line end is 4096 bytes
  // and is refused, while one 'x' less makes 4095 and passes.
  const std::string tooLong = "3;" + std::string(4092, 'x') + "\r\nabc\r\n0\r\n\r\n";
  const std::string longest = "3;" + std::string(4091, 'x') + "\r\nabc\r\n0\r\n\r\n";
  // `out` is what arrives before the error, so a fault after the first chunk still yields "abc".
  // For sizes, 16 hex digits are accepted, even all f, and 17 are refused even when the value is
  // only 3.
  const std::vector<Case> cases = {
      {"3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n", "abcdefg", ""},
      {"3;name=value\r\nabc\r\n0\r\n\r\n", "abc", ""},
      {"3 \t\r\nabc\r\n0\r\n\r\n", "abc", ""},
      {"3\nabc\r\n0\n\r\n", "abc", ""},
      {"0000000000000003\r\nabc\r\n0\r\n\r\n", "abc", ""},
      {"A\r\n0123456789\r\n0\r\n\r\n", "0123456789", ""},
      {"3\r\nabc\r\n0\r\n\r\nafter the end", "abc", ""},
      {longest, "abc", ""},
      // The trailer's fields are checked, not kept.
      {"3\r\nabc\r\n0\r\nX: y\r\n folded\r\nZ:\r\n\r\n", "abc", ""},
      {"3\r\nabc\r\n0\r\nbad\r\n\r\n", "abc", "malformed MIME header: missing colon: \"bad\""},
      {"3\r\nabc\r\n0\r\n bad: x\r\n\r\n", "abc", "malformed MIME header initial line:  bad: x"},
      {"3\r\nabc\r\n0\r\nX: y\r\n", "abc", "http: suspiciously long trailer after chunked body"},
      {"3\r\nabc\r\n0\r\nX: y\r\n\n", "abc", "http: suspiciously long trailer after chunked body"},
      {"3\r\nabc\r\n0\r\nX: " + std::string(5000, 'y') + "\r\n\r\n", "abc",
       "http: suspiciously long trailer after chunked body"},
      {"3\r\nabc\r\n0\r\n", "abc", "http: unexpected EOF reading trailer"},
      {"3\r\nabc\r\n0\r\n\n", "abc", "http: unexpected EOF reading trailer"},
      // An empty size line is a size of 0: what follows is the trailer.
      {"\r\nabc\r\n0\r\n\r\n", "", "malformed MIME header: missing colon: \"abc\""},
      {"zz\r\nabc\r\n0\r\n\r\n", "", "invalid byte in chunk length"},
      {" 3\r\nabc\r\n0\r\n\r\n", "", "invalid byte in chunk length"},
      {"-3\r\nabc\r\n0\r\n\r\n", "", "invalid byte in chunk length"},
      {"00000000000000003\r\nabc\r\n0\r\n\r\n", "", "http chunk length too large"},
      {tooLong, "", "header line too long"},
      {std::string(5000, '1'), "", "header line too long"},
      {"3\r\nabcX\r\n0\r\n\r\n", "abc", "malformed chunked encoding"},
      {"3\r\nabc\n0\r\n\r\n", "abc", "malformed chunked encoding"},
      // Cut anywhere before the last chunk.
      {"", "", "unexpected EOF"},
      {"3", "", "unexpected EOF"},
      {"5\r\nabc", "abc", "unexpected EOF"},
      {"3\r\nabc\r", "abc", "unexpected EOF"},
      {"3\r\nabc\r\n1", "abc", "unexpected EOF"},
      {"ffffffffffffffff\r\nabc", "abc", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    // Shortened because some wires run to thousands of bytes.
    SCOPED_TRACE(c.wire.substr(0, 60));
    Decoded d = decode(Coding::kChunked, c.wire);
    EXPECT_EQ(d.out, c.out);
    EXPECT_EQ(d.err, c.err);
  }
}

TEST(ChunkedReader, TheSourcesErrorEndsTheBodyUnlessInTheTrailer) {
  const Error reset("read tcp 127.0.0.1:1->127.0.0.1:2: read: connection reset by peer");
  // Five bytes are announced and three arrive, so the source's error is passed on unchanged
  // instead of "unexpected EOF".
  Decoded d = decode(Coding::kChunked, "5\r\nabc", reset);
  EXPECT_EQ(d.out, "abc");
  EXPECT_EQ(d.err, reset.text());
  d = decode(Coding::kChunked, "3\r\nabc\r\n0\r\n", reset);
  EXPECT_EQ(d.err, "http: unexpected EOF reading trailer");
}

TEST(GzipReader, MembersChecksumsAndCuts) {
  std::string text;
  // Gives "0 7919 5831 ..." with no number repeated, so the compressed form stays long enough for
  // a cut at half to fall inside the deflate data.
  for (int i = 0; i < 2000; ++i) text += std::to_string(i * 7919 % 10007) + " ";
  const std::string full = gzipped(text);
  std::string badCrc = full, badSize = full;
  // The last eight bytes are the checksum and then the length, so this flips a bit in the first
  // checksum byte and the next line one in the last length byte.
  badCrc[badCrc.size() - 8] ^= 1;
  badSize[badSize.size() - 1] ^= 1;
  struct Case {
    std::string name, wire, out, err;
  };
  // Bytes after a member are read as the next member's header: three are too few and give
  // "unexpected EOF", ten zeros are enough but invalid. Offsets in the flate errors count from the
  // start of the deflate data, not of the member: the bad stored block fails after 1 + 2 + 2 = 5
  // bytes.
  const std::vector<Case> cases = {
      {"whole", full, text, ""},
      {"two members", gzipped("hello ") + gzipped("world"), "hello world", ""},
      {"empty body", "", "", ""},
      {"empty member", gzipped(""), "", ""},
      {"trailer missing", full.substr(0, full.size() - 8), text, "unexpected EOF"},
      {"trailer cut", full.substr(0, full.size() - 3), text, "unexpected EOF"},
      // What was decoded comes out, but never as the whole.
      {"deflate data cut", full.substr(0, full.size() / 2), "*prefix", "unexpected EOF"},
      {"header cut", full.substr(0, 5), "", "unexpected EOF"},
      {"bad checksum", badCrc, text, "gzip: invalid checksum"},
      {"bad length", badSize, text, "gzip: invalid checksum"},
      {"not gzip", "plain text, not gzip", "", "gzip: invalid header"},
      {"not gzip and short", "abc", "", "unexpected EOF"},
      {"short garbage after", gzipped("hello") + "xyz", "hello", "unexpected EOF"},
      {"start of a header after", gzipped("hello") + "\x1f\x8b", "hello", "unexpected EOF"},
      {"zeros after", gzipped("hello") + std::string(10, '\0'), "hello", "gzip: invalid header"},
      {"stored block, bad length check",
       member(kPlainHeader, std::string("\x01\x05\x00\x00\x00hello", 10), "hello"), "",
       "flate: corrupt input before offset 5"},
      {"distance too far back", member(kPlainHeader, std::string("\x03\x02", 2), ""), "",
       "flate: corrupt input before offset 2"},
      {"reserved block type",
       member(kPlainHeader, std::string("\x00\x02\x00\xfd\xffhi\x07", 8), ""), "hi",
       "flate: corrupt input before offset 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = decode(Coding::kGzip, c.wire);
    // How much comes out of a cut stream is not fixed here; it need only be a shorter, correct
    // beginning of the text.
    if (c.out == "*prefix") {
      EXPECT_LT(d.out.size(), text.size());
      EXPECT_TRUE(text.compare(0, d.out.size(), d.out) == 0);
    } else {
      // Comparing sizes first and the text as a bool keeps a failure from printing the whole text.
      EXPECT_EQ(d.out.size(), c.out.size());
      EXPECT_TRUE(d.out == c.out);
    }
    EXPECT_EQ(d.err, c.err);
  }
}

TEST(GzipReader, HeaderFields) {
  // FEXTRA, FNAME, FCOMMENT and FHCRC, in that order.
  std::string h = kPlainHeader;
  // 0x1e is 0x02 + 0x04 + 0x08 + 0x10, the flags of the four fields.
  h[3] = 0x1e;
  h += std::string("\x03\x00xyz", 5) + std::string("name\0", 5) + std::string("comment\0", 8);
  // Taken only after all the fields are in place, as the header checksum covers everything before
  // it; just its low 16 bits are stored.
  const uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(h.data()), static_cast<uInt>(h.size())));
  const std::string good = h + std::string{static_cast<char>(crc), static_cast<char>(crc >> 8)};
  // Adding 1 always changes the low byte, so this checksum can never match by chance.
  const std::string bad = h + std::string{static_cast<char>(crc + 1), static_cast<char>(crc >> 8)};
  std::string named = kPlainHeader, tooLong = kPlainHeader;
  named[3] = tooLong[3] = 0x08;
  // With its closing zero this name takes 512 bytes, the longest accepted; the next one takes 513.
  named += std::string(511, 'n') + std::string(1, '\0');
  tooLong += std::string(512, 'n') + std::string(1, '\0');
  struct Case {
    std::string name, wire, out, err;
  };
  // The cuts count from the ten-byte fixed header: 13 leaves the extra field's length and one of
  // its three bytes, 17 passes that field and ends after "na".
  const std::vector<Case> cases = {
      {"every field", member(good, kStoredHello, "hello"), "hello", ""},
      {"header checksum wrong", member(bad, kStoredHello, "hello"), "", "gzip: invalid header"},
      {"name of 511 bytes", member(named, kStoredHello, "hello"), "hello", ""},
      {"name of 512 bytes", member(tooLong, kStoredHello, "hello"), "", "gzip: invalid header"},
      {"cut in the extra field", good.substr(0, 13), "", "unexpected EOF"},
      {"cut in the name", good.substr(0, 17), "", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = decode(Coding::kGzip, c.wire);
    EXPECT_EQ(d.out, c.out);
    EXPECT_EQ(d.err, c.err);
  }
}

TEST(GzipReader, InChunksAndWithTheSourcesError) {
  const std::string g = gzipped("hello world");
  EXPECT_EQ(decode(Coding::kGzipInChunks, inChunks(g, 4)).out, "hello world");
  // A proper last chunk after a cut stream: the stream is still cut.
  Decoded d = decode(Coding::kGzipInChunks, inChunks(g.substr(0, g.size() - 8), 4));
  // Only the eight trailer bytes are missing, so all the text is delivered before the error.
  EXPECT_EQ(d.out, "hello world");
  EXPECT_EQ(d.err, "unexpected EOF");
  // Here the chunk framing itself breaks off, with no last chunk.
  d = decode(Coding::kGzipInChunks, inChunks(g, 4).substr(0, 20));
  EXPECT_EQ(d.err, "unexpected EOF");
  // The transport's own error passes through, in the data and after it.
  const Error reset("read: connection reset by peer");
  EXPECT_EQ(decode(Coding::kGzip, g.substr(0, 15), reset).err, reset.text());
  // The member is complete, but looking for another one after it meets the reset, which must not
  // pass for a normal end.
  EXPECT_EQ(decode(Coding::kGzip, g, reset).err, reset.text());
}

}  // namespace
}  // namespace nextboot::http
