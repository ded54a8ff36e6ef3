#include "quorappglue/glue/request_scan.h"

#include "quorappglue/glue/json_writer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace quor::glue {
namespace {

using json = nlohmann::json;

constexpr JSONKind kMap = "map", kSlice = "slice", kString = "string", kNumber = "float64",
                   kBool = "bool", kNull = "invalid";

enum class Member { kOther, kToken, kMethod, kParams };

// True when `number` (an integer in JSON form) fits a 64-bit integer, unsigned unless it
// is negative.
bool FitsInteger(std::string_view number) {
  uint64_t u = 0;
  int64_t i = 0;
  const char* end = number.data() + number.size();
  if (number.starts_with('-')) return std::from_chars(number.data(), end, i).ec == std::errc();
  return std::from_chars(number.data(), end, u).ec == std::errc();
}

// `number` (in JSON form) as the C library reads it: infinite when it does not fit.
double ToDouble(std::string_view number) {
  std::string text(number);  // the C library wants it NUL-terminated
  return std::strtod(text.c_str(), nullptr);
}

// The JSON reader of both passes. It accepts exactly what the JSON library's decoder
// accepts (RFC 8259: no comments, no trailing commas, numbers that fit a double, escapes
// with paired surrogates), never copies what it reads, and keeps no state but the stack
// of open containers, so that a long text or a deep nesting costs no memory of its own.
// Texts are handed on as spans of the input, decoded by the caller when wanted.
class Tokenizer {
 public:
  enum class Kind {
    kBeginObject,
    kEndObject,
    kBeginArray,
    kEndArray,
    kKey,
    kString,
    kNumber,
    kTrue,
    kFalse,
    kNull
  };
  struct Token {
    Kind kind;
    size_t begin;  // the token's first byte (the opening quote of a text)
    size_t end;    // one past its last byte
    bool escaped;  // a text with backslash escapes
  };

  // Reads `text` from `start`.
  explicit Tokenizer(std::string_view text, size_t start = 0) : text_(text), pos_(start) {}

  // The next token; nullopt at the end of the input, which is an error unless done().
  std::optional<Token> Next() {
    for (;;) {
      SkipBlanks();
      if (state_ == State::kDone || pos_ == text_.size()) return std::nullopt;
      const char c = text_[pos_];
      switch (state_) {
        case State::kColon:
          if (c != ':') return Fail();
          ++pos_;
          state_ = State::kValue;
          continue;
        case State::kCommaOrEnd:
          if (c == ',') {
            ++pos_;
            state_ = open_.back() == '{' ? State::kKey : State::kValue;
            continue;
          }
          return Close(c);
        case State::kKeyOrEnd:
          if (c == '}') return Close(c);
          [[fallthrough]];
        case State::kKey: {
          if (c != '"') return Fail();
          std::optional<Token> key = Text(Kind::kKey);
          if (key) state_ = State::kColon;
          return key;
        }
        case State::kValueOrEnd:
          if (c == ']') return Close(c);
          [[fallthrough]];
        case State::kValue:
          return Value(c);
        case State::kDone:
        case State::kFailed:
          return std::nullopt;
      }
    }
  }

  // The input held one value and nothing after it but blanks.
  bool done() {
    SkipBlanks();
    return state_ == State::kDone && pos_ == text_.size();
  }

 private:
  enum class State { kValue, kValueOrEnd, kKey, kKeyOrEnd, kColon, kCommaOrEnd, kDone, kFailed };

  void SkipBlanks() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }
  std::nullopt_t Fail() {
    state_ = State::kFailed;
    return std::nullopt;
  }
  Token Emit(Kind kind, size_t begin, bool escaped = false) {
    state_ = open_.empty() ? State::kDone : State::kCommaOrEnd;
    return Token{kind, begin, pos_, escaped};
  }
  std::optional<Token> Close(char c) {
    if (open_.empty() || c != (open_.back() == '{' ? '}' : ']')) return Fail();
    open_.pop_back();
    size_t begin = pos_++;
    return Emit(c == '}' ? Kind::kEndObject : Kind::kEndArray, begin);
  }
  std::optional<Token> Value(char c) {
    const size_t begin = pos_;
    switch (c) {
      case '{':
      case '[':
        open_.push_back(c);
        ++pos_;
        state_ = c == '{' ? State::kKeyOrEnd : State::kValueOrEnd;
        return Token{c == '{' ? Kind::kBeginObject : Kind::kBeginArray, begin, pos_, false};
      case '"':
        return Text(Kind::kString);
      case 't':
        return Literal("true", Kind::kTrue);
      case 'f':
        return Literal("false", Kind::kFalse);
      case 'n':
        return Literal("null", Kind::kNull);
      default:
        return Number();
    }
  }
  std::optional<Token> Literal(std::string_view word, Kind kind) {
    if (text_.substr(pos_, word.size()) != word) return Fail();
    size_t begin = pos_;
    pos_ += word.size();
    return Emit(kind, begin);
  }
  bool Digits() {
    size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }
  std::optional<Token> Number() {
    const size_t begin = pos_;
    bool integer = true;
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
    } else if (!Digits()) {
      return Fail();
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      integer = false;
      if (!Digits()) return Fail();
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      integer = false;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!Digits()) return Fail();
    }
    std::string_view number = text_.substr(begin, pos_ - begin);
    // A number that is not a 64-bit integer must fit a double.
    if (!(integer && FitsInteger(number)) && !std::isfinite(ToDouble(number))) return Fail();
    return Emit(Kind::kNumber, begin);
  }
  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // The four hex digits at `at`, or -1.
  int Code(size_t at) const {
    if (at + 4 > text_.size()) return -1;
    int code = 0;
    for (size_t i = at; i < at + 4; ++i) {
      int h = Hex(text_[i]);
      if (h < 0) return -1;
      code = code * 16 + h;
    }
    return code;
  }
  std::optional<Token> Text(Kind kind) {
    const size_t begin = pos_++;
    bool escaped = false;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return Emit(kind, begin, escaped);
      }
      if (c < 0x20) return Fail();
      if (c != '\\') {
        ++pos_;
        continue;
      }
      escaped = true;
      if (++pos_ == text_.size()) return Fail();
      const char e = text_[pos_];
      if (e != 'u') {
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return Fail();
        ++pos_;
        continue;
      }
      int code = Code(pos_ + 1);
      if (code < 0 || (code >= 0xDC00 && code <= 0xDFFF)) return Fail();
      pos_ += 5;
      if (code >= 0xD800 && code <= 0xDBFF) {
        // A high surrogate must be followed by an escaped low one.
        if (text_.substr(pos_, 2) != "\\u") return Fail();
        int low = Code(pos_ + 2);
        if (low < 0xDC00 || low > 0xDFFF) return Fail();
        pos_ += 6;
      }
    }
    return Fail();
  }

  const std::string_view text_;
  size_t pos_;
  State state_ = State::kValue;
  std::vector<char> open_;  // '{' and '[' of the open containers
};

using Kind = Tokenizer::Kind;
using Token = Tokenizer::Token;

bool IsValue(Kind k) { return k != Kind::kEndObject && k != Kind::kEndArray && k != Kind::kKey; }

JSONKind KindOf(Kind k) {
  switch (k) {
    case Kind::kBeginObject:
      return kMap;
    case Kind::kBeginArray:
      return kSlice;
    case Kind::kString:
      return kString;
    case Kind::kNumber:
      return kNumber;
    case Kind::kTrue:
    case Kind::kFalse:
      return kBool;
    default:
      return kNull;
  }
}

void AppendUTF8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

uint32_t HexCode(std::string_view four) {
  uint32_t code = 0;
  for (char c : four)
    code = code * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  return code;
}

// The text of a string token (checked by the tokenizer). Its bytes that are not UTF-8 are
// kept as they came; with `repaired` (at least the text's size) they are replaced as
// ToValidUTF8 replaces them, and the string gets room for `repaired` bytes. Without
// escapes the string has exactly the text's size.
std::string Decode(std::string_view body, const Token& t, std::optional<size_t> repaired = {}) {
  std::string_view raw = body.substr(t.begin + 1, t.end - t.begin - 2);
  if (!t.escaped && (!repaired || *repaired == raw.size())) return std::string(raw);
  std::string out;
  out.reserve(repaired.value_or(raw.size()));
  // The bytes between escapes, appended at once. A backslash is never part of a UTF-8
  // sequence, nor is the first byte an escape stands for a continuation byte, so repairing
  // these runs one by one repairs as the whole text would be repaired before decoding.
  auto append = [&](std::string_view run) {
    if (repaired) {
      AppendValidUTF8(out, run);
    } else {
      out.append(run);
    }
  };
  for (size_t i = 0; i < raw.size(); ++i) {
    const size_t escape = std::min(raw.find('\\', i), raw.size());
    append(raw.substr(i, escape - i));
    i = escape;
    if (i == raw.size()) break;
    char e = raw[++i];
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        uint32_t code = HexCode(raw.substr(i + 1, 4));
        i += 4;
        if (code >= 0xD800 && code <= 0xDBFF) {
          uint32_t low = HexCode(raw.substr(i + 3, 4));
          i += 6;
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        AppendUTF8(out, code);
        break;
      }
      default:
        out.push_back(e);  // '"', '\\', '/'
    }
  }
  return out;
}

// What ToValidUTF8 makes of the text of a string token, in bytes before its escapes are
// decoded (which only shorten it): counted without building it.
size_t RepairedSize(std::string_view body, const Token& t) {
  return ValidUTF8Size(body.substr(t.begin + 1, t.end - t.begin - 2));
}

// A key without escapes is compared as it stands; one with escapes is decoded only when it
// is short enough to name a member: otherwise it may be most of the body.
Member MemberOf(std::string_view body, const Token& key) {
  constexpr size_t kLongestName = 6;  // "method", "params"
  std::string decoded;
  std::string_view name = body.substr(key.begin + 1, key.end - key.begin - 2);
  if (key.escaped && name.size() > kMostTextBytesPerByte * kLongestName) return Member::kOther;
  if (key.escaped) name = decoded = Decode(body, key);
  if (name == "token") return Member::kToken;
  if (name == "method") return Member::kMethod;
  if (name == "params") return Member::kParams;
  return Member::kOther;
}

// The value of a number token, typed as the JSON library types it: a non-negative integer
// as unsigned, a negative one as signed, anything else (or an integer beyond 64 bits) as a
// double.
json NumberValue(std::string_view number) {
  bool integer = number.find_first_of(".eE") == std::string_view::npos;
  if (integer && number[0] != '-') {
    uint64_t u = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), u);
    if (ec == std::errc()) return u;
  } else if (integer) {
    int64_t i = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), i);
    if (ec == std::errc()) return i;
  }
  return ToDouble(number);
}

}  // namespace

std::optional<RPCRequestScan> ScanRPCRequest(std::string_view body) {
  RPCRequestScan scan;
  // The JSON library skips a byte order mark before the value; so does the scan (its spans
  // stay spans of `body`).
  Tokenizer tokens(body, body.starts_with("\xEF\xBB\xBF") ? 3 : 0);
  int depth = 0;
  Member member = Member::kOther;
  bool in_params = false;       // inside the "params" array at depth 1
  bool in_element = false;      // inside its first element, a container
  while (std::optional<Token> t = tokens.Next()) {
    if (t->kind == Kind::kKey) {
      if (depth == 1) member = MemberOf(body, *t);
      continue;
    }
    if (IsValue(t->kind)) {
      if (depth == 0) {
        if (t->kind != Kind::kBeginObject && t->kind != Kind::kNull) return std::nullopt;
        scan.is_null = t->kind == Kind::kNull;
      } else if (depth == 1 && (member == Member::kToken || member == Member::kMethod)) {
        std::optional<TextSpan>& text = member == Member::kToken ? scan.token : scan.method;
        text = std::nullopt;
        if (t->kind == Kind::kString) text = TextSpan{t->begin + 1, t->end - 1, t->escaped};
      } else if (depth == 1 && member == Member::kParams) {
        scan.params_kind = KindOf(t->kind);
        scan.params_length = 0;
        scan.first_param_kind = kNull;
        scan.element_begin = scan.element_end = 0;
        in_params = t->kind == Kind::kBeginArray;
      } else if (depth == 2 && in_params && scan.params_length++ == 0) {
        scan.first_param_kind = KindOf(t->kind);
        scan.element_begin = t->begin;
        scan.element_end = t->end;
        in_element = t->kind == Kind::kBeginObject || t->kind == Kind::kBeginArray;
      }
    }
    if (t->kind == Kind::kBeginObject || t->kind == Kind::kBeginArray) ++depth;
    if (t->kind == Kind::kEndObject || t->kind == Kind::kEndArray) {
      --depth;
      if (depth == 2 && in_element) {
        scan.element_end = t->end;
        in_element = false;
      }
      if (depth == 1) in_params = false;
    }
  }
  if (!tokens.done()) return std::nullopt;
  return scan;
}

std::string DecodeText(std::string_view body, const TextSpan& text) {
  return Decode(body, Token{Kind::kString, text.begin - 1, text.end + 1, text.escaped});
}

Result<json> DecodeParamElement(std::string_view body, const RPCRequestScan& scan) {
  if (scan.element_end <= scan.element_begin || scan.element_end > body.size()) {
    return Fail("the parameter object is missing from the body");
  }
  // The element is read on its own: from its first byte the tokenizer sees one value.
  std::string_view element = body.substr(scan.element_begin, scan.element_end - scan.element_begin);
  Tokenizer in_element(element);
  // The memory the decoded values take, estimated from the JSON library's layout: a value
  // in an array takes its slot (room for twice the elements as the array grows), a member
  // of an object a tree node with its key, a text or a container a block of its own.
  const size_t allowance = element.size() + kParamSlackBytes;
  size_t taken = 0;
  // Of that, what repairing the texts adds, which a method's copy of them would take again.
  const size_t repair_allowance = std::max(element.size() / 16, kRepairSlackBytes);
  size_t added = 0;
  // An allocation, with what the allocator keeps beside it (more under a sanitizer).
  auto block = [](size_t bytes) -> size_t { return bytes + 32; };
  auto text = [&](size_t length) -> size_t {
    return block(sizeof(std::string)) + (length > 15 ? block(length + 1) : 0);
  };
  json root;
  std::vector<json*> open;  // containers being filled; none receives another while open
  std::string key;
  auto put = [&](json&& v) -> json* {
    if (open.empty()) {
      root = std::move(v);
      return &root;
    }
    json& top = *open.back();
    if (top.is_object()) {
      json& slot = top[std::move(key)];
      key.clear();
      slot = std::move(v);
      return &slot;
    }
    top.push_back(std::move(v));
    return &top.back();
  };
  while (std::optional<Token> t = in_element.Next()) {
    // A text's size once repaired, counted before it is built.
    const bool text_token = t->kind == Kind::kString || t->kind == Kind::kKey;
    const size_t repaired = text_token ? RepairedSize(element, *t) : 0;
    if (text_token && (added += repaired - (t->end - t->begin - 2)) > repair_allowance) {
      return Failf(
          "Arguments too large: repairing their bytes that are not UTF-8 would add more than %zu "
          "bytes",
          repair_allowance);
    }
    if (t->kind != Kind::kEndObject && t->kind != Kind::kEndArray) {
      size_t cost = 0;
      if (t->kind == Kind::kKey) {
        cost = text(repaired);  // the member's key
      } else if (open.empty()) {
        cost = sizeof(json);
      } else {
        cost =
            open.back()->is_object() ? block(4 * sizeof(void*) + sizeof(json)) : 3 * sizeof(json);
      }
      if (t->kind == Kind::kString) cost += text(repaired);
      if (t->kind == Kind::kBeginObject || t->kind == Kind::kBeginArray) cost += block(48);
      taken += cost;
      if (taken > allowance) {
        return Failf("Arguments too large: their values would take more than %zu bytes decoded",
                     allowance);
      }
    }
    switch (t->kind) {
      case Kind::kBeginObject:
        open.push_back(put(json::object()));
        break;
      case Kind::kBeginArray:
        open.push_back(put(json::array()));
        break;
      case Kind::kEndObject:
      case Kind::kEndArray:
        open.pop_back();
        break;
      case Kind::kKey:
        key = Decode(element, *t, repaired);
        break;
      case Kind::kString:
        put(Decode(element, *t, repaired));
        break;
      case Kind::kNumber:
        put(NumberValue(element.substr(t->begin, t->end - t->begin)));
        break;
      case Kind::kTrue:
        put(true);
        break;
      case Kind::kFalse:
        put(false);
        break;
      case Kind::kNull:
        put(nullptr);
        break;
    }
  }
  if (!in_element.done()) return Fail("the parameter object is not where the scan found it");
  return root;
}

}  // namespace quor::glue
