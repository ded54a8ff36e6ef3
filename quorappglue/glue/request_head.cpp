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

constexpr std::string_view kVersionStart = "HTTP/1.";

// Where the run of bytes of `table` from `i` ends.
size_t Run(const Table& table, const unsigned char* data, size_t i, size_t n) {
  while (i < n && table[data[i]]) ++i;
  return i;
}

}  // namespace

HeadEnd::HeadEnd(Lines lines)
    : state_(lines == Lines::kHead ? State::kLeading : State::kLineStart) {}

std::optional<size_t> HeadEnd::Fail(const char* what, std::string_view bytes, size_t at) {
  const auto byte = static_cast<uint8_t>(bytes[at]);
  fault_ = byte == '\n' ? "a line ends with a bare LF" : what;
  fault_at_ = at;
  fault_byte_ = byte;
  at_ = bytes.size();
  return std::nullopt;
}

std::string HeadEnd::Fault() const {
  if (fault_ == nullptr) return "";
  char where[64];
  std::snprintf(where, sizeof where, " (byte 0x%02x at %zu)", fault_byte_, fault_at_);
  return std::string(fault_) + where;
}

std::optional<size_t> HeadEnd::Find(std::string_view bytes) {
  if (state_ == State::kEnded) return at_;
  if (fault_ != nullptr) return std::nullopt;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = at_;
  while (i < n) {
    switch (state_) {
      case State::kLeading:
        if (data[i] == '\r') {
          state_ = State::kLeadingLF;
          ++i;
          break;
        }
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
        if (i == n) break;
        if (data[i] != ' ') return Fail("a byte no method may hold", bytes, i);
        if (i == part_) return Fail("a request line without a method", bytes, i);
        part_ = ++i;
        state_ = State::kTarget;
        break;
      case State::kTarget:
        i = Run(kTarget, data, i, n);
        if (i == n) break;
        if (data[i] != ' ') return Fail("a byte no target may hold", bytes, i);
        if (i == part_) return Fail("a request line without a target", bytes, i);
        part_ = 0;
        ++i;
        state_ = State::kVersion;
        break;
      case State::kVersion:
        if (part_ < kVersionStart.size() ? data[i] != kVersionStart[part_]
            : part_ == kVersionStart.size() ? data[i] != '0' && data[i] != '1'
                                            : data[i] != '\r') {
          return Fail("a version other than HTTP/1.0 or HTTP/1.1", bytes, i);
        }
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
          state_ = State::kValue;
        } else if (kToken[data[i]]) {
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
        at_ = i + 1;
        return at_;
      case State::kName:
        i = Run(kToken, data, i, n);
        if (i == n) break;
        if (data[i] != ':') return Fail("a byte no field's name may hold", bytes, i);
        state_ = State::kValue;
        ++i;
        break;
      case State::kValue:
        i = Run(kValue, data, i, n);
        if (i == n) break;
        if (data[i] != '\r') return Fail("a byte no field's value may hold", bytes, i);
        state_ = State::kLineLF;
        ++i;
        break;
      case State::kEnded:
        return at_;
    }
  }
  at_ = i;
  return std::nullopt;
}

}  // namespace quor::glue
