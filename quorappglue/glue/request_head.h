#pragma once

// Where a request head ends, found in its bytes before the HTTP parser sees any of them, so
// that the head's bounds hold however its peer cuts it into reads. The parser takes each
// whole field of what it is given into its list at once, and looks at its own limit only
// for what one read leaves over: fed the head as it comes, it would keep any number of
// fields of a peer whose reads each end a byte into the next field. Fed the head only once
// its end is here, the parser holds no more than the bytes the server let in.
//
// A line ends with CRLF, as the parser reads it; the head ends at its first empty line. A
// line that begins with a blank continues the field before it (obs-fold); every other line
// after the request line begins a field. Empty lines before the request line are passed
// over (RFC 9112, section 2.2); they count in the head's bytes.
//
// The bytes are held to what the parser reads as they come, so that a head it would refuse
// is told by the byte that shows it rather than at an end its peer may never send: a
// request line of a method (a token), a blank, a target (no blank, DEL or control byte), a
// blank and "HTTP/1.0" or "HTTP/1.1"; fields of a name (a token), a colon and a value (no
// control byte but tab, no DEL); no CR but before LF, no LF but after CR. What the parser
// checks of a field's meaning (a length, a transfer coding) it checks at the head's end.
//
// A chunked body's trailer is looked at the same way: fields only, from after the line of
// its last chunk to the empty line that ends it. So is each line of a chunked body before
// it (ChunkLine).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quor::glue {

// What showed that bytes are no line the parser reads: the byte and where it was.
class LineFault {
 public:
  bool Shown() const { return what_ != nullptr; }
  // Records `what`, shown by the byte of `bytes` at `at`; a LF there is told as a bare LF
  // ending a line, whatever `what` says.
  void Show(const char* what, std::string_view bytes, size_t at);
  // What was shown and by which byte, for the log ("" while nothing was).
  std::string Text() const;

 private:
  const char* what_ = nullptr;
  size_t at_ = 0;
  uint8_t byte_ = 0;
};

class HeadEnd {
 public:
  enum class Lines { kHead, kTrailer };
  explicit HeadEnd(Lines lines = Lines::kHead);

  // Looks at `bytes`, the head's bytes so far (the same bytes with more after them at each
  // call: what it looked at before it does not look at again). The head's size, its empty
  // line included, once its end is among them; nullopt while it is not, or once a byte has
  // shown that it is malformed.
  std::optional<size_t> Find(std::string_view bytes);
  // The fields begun in the bytes looked at: a field counts from its first byte on.
  size_t Fields() const { return fields_; }
  // Where the request line begins: after the empty lines before it.
  size_t Start() const { return start_; }
  // Whether a byte looked at shows that the bytes are no head the parser reads, and what it
  // showed, for the log ("" while none has).
  bool Malformed() const { return fault_.Shown(); }
  std::string Fault() const { return fault_.Text(); }

 private:
  enum class State : uint8_t {
    kLeading,    // at the start of a line before the request line
    kLeadingLF,  // after the CR of an empty line before it
    kMethod,
    kTarget,
    kVersion,
    kLineLF,     // after the CR that ends a line
    kLineStart,  // at the start of a field's line, a folded line or the empty line
    kEndLF,      // after the CR of the empty line
    kName,
    kValue,
    kEnded,
  };
  // Records the fault `what`, shown by the byte at `at`; the look ends there.
  std::optional<size_t> Fail(const char* what, std::string_view bytes, size_t at);

  State state_;
  size_t at_ = 0;      // where to look next
  size_t fields_ = 0;
  size_t start_ = 0;
  size_t part_ = 0;    // where the method or the target began; the version's bytes so far
  bool field_ = false; // a field has begun: a folded line continues it
  LineFault fault_;
};

// A line of a chunked body, looked at as its bytes come, before the HTTP parser sees any of
// them: a chunk's size in hex digits, its extensions and CRLF; after a chunk's data, the CRLF
// that ends the data first. A size of zero is the last chunk's, whose trailer follows its
// line. An extension is ";", a name (a token) and, after "=", a value (a token or a quoted
// string), with blanks and tabs allowed before each ";" and around each "=" (RFC 9112,
// section 7.1.1). The bytes are held to that as they come, so that a line the parser would
// refuse, or that no byte after could make one it reads (a NUL in an extension, a bare LF, a
// CR in a quoted string), is told by the byte that shows it rather than at an end its peer
// may never send; so is a size past what the body may still hold, by the digit that passes
// it (a size past 64 bits among them), so that the parser never sees a line whose size it
// would refuse.
class ChunkLine {
 public:
  // `after_data`: the line follows a chunk's data. `most`: the largest size the chunk may
  // have, what the body's limit leaves.
  ChunkLine(bool after_data, uint64_t most);

  // Looks at `bytes`, the line's bytes so far (the same bytes with more after them at each
  // call: what it looked at before it does not look at again). The line's size, the CRLF
  // that ends it (and the one before it after data) included, once its end is among them;
  // nullopt while it is not, or once a byte has shown that it is malformed or too large.
  std::optional<size_t> Find(std::string_view bytes);
  // The chunk's size, of the digits looked at so far.
  uint64_t Size() const { return size_; }
  // Whether a digit has made the size larger than `most`, more digits following or not: no
  // byte after can make it fit. A size of more than 64 bits is larger than `most` too.
  bool TooLarge() const { return too_large_; }
  // Whether a byte looked at shows that the line is none the parser reads, and what it
  // showed, for the log ("" while none has).
  bool Malformed() const { return fault_.Shown(); }
  std::string Fault() const { return fault_.Text(); }

 private:
  enum class State : uint8_t {
    kDataCR,      // after a chunk's data: its CRLF
    kDataLF,
    kSizeFirst,
    kSize,        // in the size's digits, or after them
    kSemicolon,   // after a blank that follows a size or a value: blanks, then ";"
    kNameFirst,   // after ";": blanks, then a name
    kName,
    kAfterName,   // after a blank that follows a name: blanks, then ";" or "="
    kValueFirst,  // after "=": blanks, then a token or a quoted string
    kToken,
    kQuoted,
    kQuotedPair,  // after a backslash in a quoted string
    kAfterValue,  // after a quoted string's closing quote
    kLF,          // after the CR that ends the line
    kEnded,
  };
  // Records the fault `what`, shown by the byte at `at`; the look ends there.
  std::optional<size_t> Fail(const char* what, std::string_view bytes, size_t at);

  State state_;
  const uint64_t most_;
  uint64_t size_ = 0;
  size_t at_ = 0;  // where to look next
  bool too_large_ = false;
  LineFault fault_;
};

}  // namespace quor::glue
