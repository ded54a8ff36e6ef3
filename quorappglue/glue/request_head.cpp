/*
 * Finds the end of a request head, a trailer or a chunk line with state machines that can stop
 * after any byte and resume. Each Find starts at at_, in the state the last call left, so a caller
 * must pass the same bytes from their beginning with new ones appended. Constant tables say which
 * bytes each part may hold. The first byte that breaks the grammar is recorded in a LineFault, and
 * from then on Find returns nullopt without looking further; an end once found is likewise
 * returned again.
 */
#include "quorappglue/glue/request_head.h"

#include <array>
#include <cstdio>
#include <string_view>

namespace quor::glue {
namespace {

using Table = std::array<bool, 256>;

// The bytes of a token (a method, a field's name): RFC 9110's tchar.
constexpr Table kToken = [] {
  Table t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// The bytes of a target: any but blanks, DEL and control bytes.
constexpr Table kTarget = [] {
  Table t{};
  // Starting at 0x21 leaves the blank and the control bytes false.
  for (int c = 0x21; c < 0x100; ++c) t[c] = c != 0x7F;
  return t;
}();

// The bytes of a field's value: tab, blank, the visible ones and any from 0x80.
constexpr Table kValue = [] {
  Table t = kTarget;
  t[' '] = true;
  t['\t'] = true;
  return t;
}();

// The bytes of a quoted string between its quotes (qdtext): tab, blank, the visible ones but
// the quote and the backslash, and any from 0x80.
constexpr Table kQuoted = [] {
  Table t = kValue;
  t['"'] = false;
  t['\\'] = false;
  return t;
}();

// Only the fixed part of the version: the minor digit and the CR after it are checked by position
// in Find.
constexpr std::string_view kVersionStart = "HTTP/1.";

// The value of a hex digit; -1 for another byte.
int HexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Where the run of bytes of `table` from `i` ends.
size_t Run(const Table& table, const unsigned char* data, size_t i, size_t n) {
  while (i < n && table[data[i]]) ++i;
  // A result of n means the run may go on in bytes still to come, so callers then keep their state
  // instead of judging the part finished.
  return i;
}

}  // namespace

void LineFault::Show(const char* what, std::string_view bytes, size_t at) {
  // There must be a byte at `at`. Only the pointer `what` is kept, so it has to outlive this
  // object; the callers here pass string literals.
  byte_ = static_cast<uint8_t>(bytes[at]);
  what_ = byte_ == '\n' ? "a line ends with a bare LF" : what;
  at_ = at;
}

std::string LineFault::Text() const {
  if (what_ == nullptr) return "";
  char where[64];
  // Only the byte and its offset go through the buffer, so a long description is not cut. A second
  // CR at offset 21 gives "a CR not followed by LF (byte 0x0d at 21)".
  std::snprintf(where, sizeof where, " (byte 0x%02x at %zu)", byte_, at_);
  return std::string(what_) + where;
}

// A trailer has no request line, so it starts where a field or the empty line may come, and start_
// stays 0.
HeadEnd::HeadEnd(Lines lines)
    : state_(lines == Lines::kHead ? State::kLeading : State::kLineStart) {}

// Returns nullopt so that Find can record a fault and leave in one statement.
std::optional<size_t> HeadEnd::Fail(const char* what, std::string_view bytes, size_t at) {
  fault_.Show(what, bytes, at);
  at_ = bytes.size();
  return std::nullopt;
}

std::optional<size_t> HeadEnd::Find(std::string_view bytes) {
  if (state_ == State::kEnded) return at_;
  if (fault_.Shown()) return std::nullopt;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = at_;
  // Each pass consumes bytes, changes state or returns, so the loop cannot stall.
  while (i < n) {
    switch (state_) {
      case State::kLeading:
        if (data[i] == '\r') {
          state_ = State::kLeadingLF;
          ++i;
          break;
        }
        // The byte is not consumed: kMethod must still check it as the method's first.
        start_ = part_ = i;
        state_ = State::kMethod;
        break;
      case State::kLeadingLF:
        if (data[i] != '\n') return Fail("a CR not followed by LF", bytes, i);
        state_ = State::kLeading;
        ++i;
        break;
      case State::kMethod:
        i = Run(kToken, data, i, n);
        // The break leaves the switch only; the loop then ends because i is n, and the state waits
        // for more bytes.
        if (i == n) break;
        if (data[i] != ' ') return Fail("a byte no method may hold", bytes, i);
        // part_ outlives the call, so an empty method is told from one whose bytes all came in
        // earlier calls.
        if (i == part_) return Fail("a request line without a method", bytes, i);
        part_ = ++i;
        state_ = State::kTarget;
        break;
      case State::kTarget:
        i = Run(kTarget, data, i, n);
        if (i == n) break;
        if (data[i] != ' ') return Fail("a byte no target may hold", bytes, i);
        if (i == part_) return Fail("a request line without a target", bytes, i);
        // From here part_ counts the version's bytes instead of holding an offset.
        part_ = 0;
        ++i;
        state_ = State::kVersion;
        break;
      case State::kVersion:
        // Positions 0 to 6 must match "HTTP/1.", position 7 must be 0 or 1, and position 8 must be
        // the CR. "HTTP/1.2" therefore fails at position 7.
        if (part_ < kVersionStart.size() ? data[i] != kVersionStart[part_]
            : part_ == kVersionStart.size() ? data[i] != '0' && data[i] != '1'
                                            : data[i] != '\r') {
          return Fail("a version other than HTTP/1.0 or HTTP/1.1", bytes, i);
        }
        // Accepting the CR makes part_ 9, which is past 8, and the LF is due next.
        if (++part_ > kVersionStart.size() + 1) state_ = State::kLineLF;
        ++i;
        break;
      case State::kLineLF:
        if (data[i] != '\n') return Fail("a CR not followed by LF", bytes, i);
        state_ = State::kLineStart;
        ++i;
        break;
      case State::kLineStart:
        if (data[i] == '\r') {
          state_ = State::kEndLF;
        } else if (data[i] == ' ' || data[i] == '\t') {
          if (!field_) return Fail("a folded line with no field before it", bytes, i);
          // A folded line goes straight to the value state, so it adds nothing to fields_.
          state_ = State::kValue;
        } else if (kToken[data[i]]) {
          // Counted before the name is complete, so a caller can apply a limit on fields without
          // waiting for the line's end.
          ++fields_;
          field_ = true;
          state_ = State::kName;
        } else {
          return Fail(data[i] == ':' ? "a field without a name" : "a byte no field's name may hold",
                      bytes, i);
        }
        ++i;
        break;
      case State::kEndLF:
        if (data[i] != '\n') return Fail("a CR not followed by LF", bytes, i);
        state_ = State::kEnded;
        // One past the LF is the head's size: in "GET / HTTP/1.1\r\n\r\n" the last LF is at 17,
        // giving 18.
        at_ = i + 1;
        return at_;
      case State::kName:
        i = Run(kToken, data, i, n);
        if (i == n) break;
        // The name cannot be empty here, since kLineStart already consumed its first byte.
        if (data[i] != ':') return Fail("a byte no field's name may hold", bytes, i);
        state_ = State::kValue;
        ++i;
        break;
      case State::kValue:
        i = Run(kValue, data, i, n);
        if (i == n) break;
        // An empty value passes, as the run stops at once on the CR. Whether the field goes on in
        // a folded line is decided at the next line's start.
        if (data[i] != '\r') return Fail("a byte no field's value may hold", bytes, i);
        state_ = State::kLineLF;
        ++i;
        break;
      case State::kEnded:
        return at_;
    }
  }
  // All bytes given are consumed, so the next call begins with the first new one.
  at_ = i;
  return std::nullopt;
}

ChunkLine::ChunkLine(bool after_data, uint64_t most)
    : state_(after_data ? State::kDataCR : State::kSizeFirst), most_(most) {}

std::optional<size_t> ChunkLine::Fail(const char* what, std::string_view bytes, size_t at) {
  fault_.Show(what, bytes, at);
  at_ = bytes.size();
  return std::nullopt;
}

std::optional<size_t> ChunkLine::Find(std::string_view bytes) {
  if (state_ == State::kEnded) return at_;
  // Too large is kept apart from a fault, so Malformed stays false for a well-formed size that is
  // over the limit.
  if (fault_.Shown() || too_large_) return std::nullopt;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = at_;
  // After a size, a token value or a quoted string: the line ends, or an extension begins.
  auto after_value = [&](const char* what) -> bool {
    // Sets the next state for the byte at i, or records the fault and returns false, on which the
    // caller must return nullopt. It does not advance i; the loop does.
    switch (data[i]) {
      case ' ':
      case '\t':
        state_ = State::kSemicolon;
        return true;
      case ';':
        state_ = State::kNameFirst;
        return true;
      case '\r':
        state_ = State::kLF;
        return true;
      default:
        Fail(what, bytes, i);
        return false;
    }
  };
  for (; i < n; ++i) {
    const unsigned char c = data[i];
    switch (state_) {
      case State::kDataCR:
        if (c != '\r') return Fail("no CRLF after a chunk's data", bytes, i);
        state_ = State::kDataLF;
        break;
      case State::kDataLF:
        if (c != '\n') return Fail("a CR not followed by LF", bytes, i);
        state_ = State::kSizeFirst;
        break;
      case State::kSizeFirst:
        if (HexDigit(c) < 0) return Fail("a chunk line without a hex digit first", bytes, i);
        state_ = State::kSize;
        // The first digit must also be added to the size, so the same byte goes on into kSize.
        [[fallthrough]];
      case State::kSize:
        if (const int digit = HexDigit(c); digit >= 0) {
          // No digit after one that passes the most can bring the size back under it: the
          // line is too large at that digit, whatever follows. A size past 64 bits passes
          // it too (the most is one of them), and is never computed; leading zeros pass
          // nothing.
          const auto d = static_cast<uint64_t>(digit);
          // The same test as size_ * 16 + d > most_, without a product that could overflow;
          // checking d first keeps most_ - d from wrapping. With a most of 0x8000000 and 0x800000
          // read so far, a digit 0 fits, since the quotient is 0x800000, while a digit 1 lowers it
          // to 0x7FFFFF and is refused.
          if (d > most_ || size_ > (most_ - d) / 16) {
            too_large_ = true;
            at_ = n;
            return std::nullopt;
          }
          size_ = size_ * 16 + d;
        } else if (!after_value("a byte after a chunk's size that begins no extension")) {
          return std::nullopt;
        }
        break;
      // A blank commits the line to another extension, so the CR in "1 \r\n" is refused at offset
      // 2.
      case State::kSemicolon:
        if (c == ';') {
          state_ = State::kNameFirst;
        } else if (c != ' ' && c != '\t') {
          return Fail("a blank in a chunk line not followed by a chunk extension", bytes, i);
        }
        break;
      case State::kNameFirst:
        if (kToken[c]) {
          state_ = State::kName;
        } else if (c != ' ' && c != '\t') {
          return Fail("a chunk extension without a name", bytes, i);
        }
        break;
      case State::kName:
        if (kToken[c]) break;
        // Blanks are taken before after_value sees them, because after a name "=" may still
        // follow, which kSemicolon would refuse.
        if (c == ' ' || c == '\t') {
          state_ = State::kAfterName;
        } else if (c == '=') {
          state_ = State::kValueFirst;
        } else if (!after_value("a byte no chunk extension's name may hold")) {
          return std::nullopt;
        }
        break;
      // A CR is refused here as well: after "1;a " only more blanks, "=" or ";" may come.
      case State::kAfterName:
        if (c == ';') {
          state_ = State::kNameFirst;
        } else if (c == '=') {
          state_ = State::kValueFirst;
        } else if (c != ' ' && c != '\t') {
          return Fail("a byte after a chunk extension's name and a blank other than = or ;",
                      bytes, i);
        }
        break;
      case State::kValueFirst:
        if (c == '"') {
          state_ = State::kQuoted;
        } else if (kToken[c]) {
          state_ = State::kToken;
        } else if (c != ' ' && c != '\t') {
          return Fail("a byte no chunk extension's value may begin with", bytes, i);
        }
        break;
      case State::kToken:
        // after_value runs only for a byte that is no token byte, so it cannot change the state in
        // the middle of a value.
        if (!kToken[c] && !after_value("a byte no chunk extension's value may hold")) {
          return std::nullopt;
        }
        break;
      case State::kQuoted:
        if (c == '"') {
          state_ = State::kAfterValue;
        } else if (c == '\\') {
          state_ = State::kQuotedPair;
        } else if (!kQuoted[c]) {
          return Fail("a byte no quoted chunk extension may hold", bytes, i);
        }
        break;
      case State::kQuotedPair:
        // kValue rather than kQuoted, since an escaped byte may be a quote or a backslash. Control
        // bytes other than tab stay refused even when escaped.
        if (!kValue[c]) return Fail("a byte no quoted chunk extension may hold", bytes, i);
        state_ = State::kQuoted;
        break;
      case State::kAfterValue:
        if (!after_value("a byte after a quoted chunk extension")) return std::nullopt;
        break;
      case State::kLF:
        if (c != '\n') return Fail("a CR not followed by LF", bytes, i);
        state_ = State::kEnded;
        // Counts from the first byte given, so the CRLF after a chunk's data is included:
        // "\r\n10\r\n" gives 6.
        at_ = i + 1;
        return at_;
      case State::kEnded:
        return at_;
    }
  }
  at_ = i;
  return std::nullopt;
}

}  // namespace quor::glue
