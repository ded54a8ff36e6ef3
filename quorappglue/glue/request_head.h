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
// its last chunk to the empty line that ends it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quor::glue {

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
  bool Malformed() const { return fault_ != nullptr; }
  std::string Fault() const;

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
  const char* fault_ = nullptr;
  size_t fault_at_ = 0;
  uint8_t fault_byte_ = 0;
};

}  // namespace quor::glue
