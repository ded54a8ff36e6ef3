#include "quorappglue/glue/request_scan.h"

#include "quorappglue/glue/json_writer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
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

// `number` (in JSON form) as the C library reads it: infinite when it does not fit.
double ToDouble(std::string_view number) {
  std::string text(number);  // the C library wants it NUL-terminated
  return std::strtod(text.c_str(), nullptr);
}

// How much of a body the scan reads between two looks at its stop token.
constexpr size_t kStopCheckBytes = size_t{1} << 20;

// The digits of 2^1024 - 2^970, halfway between the largest double and 2^1024: a number
// that is at least this large rounds to infinity (a tie goes to the even 2^1024), which the
// decoder refuses; a smaller one rounds to a finite double.
constexpr std::string_view kOverflowDigits =
    "17976931348623158079372897140530341507993413271003782693617377898044496829276475094664901797"
    "75872070963302864166928879109465555478519404026306574886715058206819089020007083836762738548"
    "45817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711"
    "559699508093042880177904174497792";
static_assert(kOverflowDigits.size() == 309);

// The value of the exponent digits `digits`, capped far beyond any that matters.
int64_t ExponentValue(std::string_view digits) {
  constexpr int64_t kCap = int64_t{1} << 50;
  int64_t e = 0;
  for (char d : digits) {
    e = e * 10 + (d - '0');
    if (e >= kCap) return kCap;
  }
  return e;
}

// True when `number` (in JSON form) rounds to a finite double as the C library reads it,
// decided on its digits without converting it: a number is 0.<its significant digits> times
// ten to the power of the place of its first one, compared with kOverflowDigits.
bool RoundsToFinite(std::string_view number) {
  if (number.starts_with('-')) number.remove_prefix(1);
  const size_t e = number.find_first_of("eE");
  int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = number.substr(e + 1);
    const bool negative = digits.starts_with('-');
    if (negative || digits.starts_with('+')) digits.remove_prefix(1);
    exponent = negative ? -ExponentValue(digits) : ExponentValue(digits);
    number = number.substr(0, e);
  }
  const size_t point = number.find('.');
  std::string_view whole = number.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? "" : number.substr(point + 1);
  int64_t power = 0;
  if (whole != "0") {
    power = static_cast<int64_t>(whole.size()) + exponent;
  } else {
    const size_t first = fraction.find_first_not_of('0');
    if (first == std::string_view::npos) return true;  // zero
    power = exponent - static_cast<int64_t>(first);
    whole = "";
    fraction.remove_prefix(first);
  }
  const auto overflow_power = static_cast<int64_t>(kOverflowDigits.size());
  if (power != overflow_power) return power < overflow_power;
  size_t i = 0;  // digits compared
  for (std::string_view part : {whole, fraction}) {
    for (char d : part) {
      if (i == kOverflowDigits.size()) {
        if (d != '0') return false;
      } else if (d != kOverflowDigits[i++]) {
        return d < kOverflowDigits[i - 1];
      }
    }
  }
  return i < kOverflowDigits.size();  // the rest of the threshold is not all zeros
}

// The kinds of container open around a place in a body, one bit each (an object or an
// array), so that a deep nesting costs an eighth of its bytes.
class OpenContainers {
 public:
  bool empty() const { return depth_ == 0; }
  bool object() const { return object_; }  // the innermost one; not when empty
  void Push(bool object) {
    if (depth_ / 64 == words_.size()) words_.push_back(0);
    const uint64_t bit = uint64_t{1} << (depth_ % 64);
    uint64_t& word = words_[depth_ / 64];
    word = object ? word | bit : word & ~bit;
    ++depth_;
    object_ = object;
  }
  void Pop() {
    --depth_;
    object_ = depth_ > 0 && ((words_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1) != 0;
  }

 private:
  std::vector<uint64_t> words_;
  size_t depth_ = 0;
  bool object_ = false;
};

// Bytes that end a run of plain bytes in a text: the quote, the backslash and the control
// characters (which a text must not hold).
constexpr auto kTextStops = [] {
  std::array<bool, 256> stops{};
  for (int c = 0; c < 0x20; ++c) stops[c] = true;
  stops['"'] = stops['\\'] = true;
  return stops;
}();

// What a byte is to the light reading of a container (Reader::PassValue): a byte that may
// stand outside texts in JSON and needs nothing more than passing (blanks, the bytes of
// numbers and of the literals, commas and colons), a quote, a bracket that opens or closes,
// or a byte that JSON never has outside texts.
enum class Pass : uint8_t { kPlain, kQuote, kOpen, kClose, kNever };
constexpr auto kPassClasses = [] {
  std::array<Pass, 256> classes{};
  classes.fill(Pass::kNever);
  for (unsigned char c : std::string_view(" \t\n\r,:0123456789+-.eEtrufalsn")) {
    classes[c] = Pass::kPlain;
  }
  classes['"'] = Pass::kQuote;
  classes['['] = classes['{'] = Pass::kOpen;
  classes[']'] = classes['}'] = Pass::kClose;
  return classes;
}();

// The bytes that end a run of a text's bytes in the light reading: the quote and the
// backslash.
constexpr auto kTextEnds = [] {
  std::array<bool, 256> ends{};
  ends['"'] = ends['\\'] = true;
  return ends;
}();

// The bytes of kPassClasses that are plain, in a table of their own for the loop over them.
constexpr auto kPassPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0; c < 256; ++c) plain[c] = kPassClasses[c] == Pass::kPlain;
  return plain;
}();

bool IsBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(unsigned char c) { return c - '0' < 10u; }

// The checked reading of a JSON text, byte by byte, without building or converting
// anything: it accepts exactly what the JSON library's decoder accepts (RFC 8259: no
// comments, no trailing commas, numbers that fit a double, escapes with paired surrogates).
// Its cost is a few operations a byte whatever the shape of the text, and its memory a bit
// for each level of nesting. It looks at its stop token after each kStopCheckBytes read
// (a smaller text is read whole); once the stop is requested, it reads the text as if it
// ended there, and stopped() tells its callers that what they read is not the text.
class Reader {
 public:
  Reader(std::string_view text, size_t start, std::stop_token stop = {})
      : text_(text),
        pos_(start),
        limit_(std::min(text.size(), start + kStopCheckBytes)),
        stop_(std::move(stop)) {}

  size_t pos() const { return pos_; }
  bool stopped() const { return stopped_; }

  void Blanks() {
    if (pos_ < limit_ && !IsBlank(static_cast<unsigned char>(text_[pos_]))) return;
    SkipWhile(IsBlank);
  }
  // The byte at the reading place, if any.
  bool Peek(char& c) const {
    if (pos_ >= text_.size()) return false;
    c = text_[pos_];
    return true;
  }
  // Passes `c` when it is the byte at the reading place.
  bool Take(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  // Only blanks are left.
  bool AtEnd() {
    Blanks();
    return pos_ == text_.size();
  }

  // Reads a text from its opening quote at the reading place.
  std::optional<TextSpan> Text() {
    if (!Take('"')) return std::nullopt;
    TextSpan span{pos_, pos_, false};
    for (;;) {
      SkipWhile([](unsigned char c) { return !kTextStops[c]; });
      char c = 0;
      if (!Peek(c) || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c == '"') {
        span.end = pos_++;
        return span;
      }
      span.escaped = true;
      if (!Escape()) return std::nullopt;
    }
  }

  // Reads the number at the reading place.
  bool Number() {
    const size_t begin = pos_;
    Take('-');
    const size_t whole = pos_;
    if (!Take('0') && !Digits()) return false;
    const bool zero = text_[whole] == '0';
    const size_t whole_digits = pos_ - whole;
    if (Take('.') && !Digits()) return false;
    int64_t exponent = 0;
    bool small = true;  // the exponent has a few digits
    if (Take('e') || Take('E')) {
      const bool negative = Take('-');
      if (!negative) Take('+');
      const size_t digits = pos_;
      if (!Digits()) return false;
      small = pos_ - digits <= 9;
      if (small) exponent = ExponentValue(text_.substr(digits, pos_ - digits));
      if (negative) exponent = -exponent;
    }
    // Most numbers are told finite by the place of their first digit alone: below 10^308.
    if (small && (zero ? exponent : static_cast<int64_t>(whole_digits) + exponent) <= 308) {
      return true;
    }
    return RoundsToFinite(text_.substr(begin, pos_ - begin));
  }

  // Reads the value at the reading place (after blanks), containers whole, without
  // recursion.
  std::optional<ValueSpan> SkipValue() {
    Blanks();
    char c = 0;
    if (!Peek(c)) return std::nullopt;
    ValueSpan span{KindOfByte(c), pos_, pos_, false};
    if (c == '"') {
      std::optional<TextSpan> text = Text();
      if (!text) return std::nullopt;
      span.escaped = text->escaped;
      span.end = pos_;
      return span;
    }
    OpenContainers open;
    for (;;) {
      bool ended = false;  // a value has been read whole
      if (c == '[' || c == '{') {
        open.Push(c == '{');
        ++pos_;
        Blanks();
        if (!Peek(c)) return std::nullopt;
        if (c == (open.object() ? '}' : ']')) {
          ++pos_;
          open.Pop();
          ended = true;
        } else if (open.object() && (!KeyAndColon() || !Peek(c))) {
          return std::nullopt;
        }
      } else if (Scalar(c)) {
        ended = true;
      } else {
        return std::nullopt;
      }
      while (ended) {
        if (open.empty()) {
          span.end = pos_;
          return span;
        }
        Blanks();
        if (!Peek(c)) return std::nullopt;
        if (c == ',') {
          ++pos_;
          if (open.object()) {
            if (!KeyAndColon()) return std::nullopt;
          } else {
            Blanks();
          }
          if (!Peek(c)) return std::nullopt;
          ended = false;
        } else if (c == (open.object() ? '}' : ']')) {
          ++pos_;
          open.Pop();
        } else {
          return std::nullopt;
        }
      }
    }
  }

  // Passes the value at the reading place (after blanks) the light way: a container by its
  // brackets and texts alone, so that what lies between costs a look at each byte and no
  // more; anything else as SkipValue reads it. Finds the end of every value that SkipValue
  // accepts, and refuses only what it refuses, but may pass what it refuses: bytes that JSON
  // allows outside texts in any order, texts with any escapes and control characters.
  std::optional<ValueSpan> PassValue() {
    Blanks();
    char c = 0;
    if (!Peek(c)) return std::nullopt;
    if (c == '"') {
      const size_t begin = pos_;
      std::optional<TextSpan> text = PassText();
      if (!text) return std::nullopt;
      return ValueSpan{kString, begin, pos_, text->escaped};
    }
    if (c != '[' && c != '{') return SkipValue();
    ValueSpan span{KindOfByte(c), pos_, pos_, false};
    OpenContainers open;
    // The reading place and the window's end are kept here, for the loops to run in
    // registers; the window is moved on where it ends.
    const auto* const bytes = reinterpret_cast<const unsigned char*>(text_.data());
    size_t pos = pos_;
    size_t limit = limit_;
    auto next_window = [&] {
      pos_ = pos;
      const bool more = NextWindow();
      pos = pos_;
      limit = limit_;
      return more;
    };
    for (;;) {
      while (pos < limit && kPassPlain[bytes[pos]]) ++pos;
      if (pos >= limit) {
        if (!next_window()) return std::nullopt;
        continue;
      }
      const unsigned char b = bytes[pos++];
      switch (kPassClasses[b]) {
        case Pass::kQuote:
          // To the closing quote: a backslash and the byte after it are passed together.
          for (;;) {
            while (pos < limit && !kTextEnds[bytes[pos]]) ++pos;
            if (pos >= limit) {
              if (!next_window()) return std::nullopt;
              continue;
            }
            if (bytes[pos++] == '"') break;
            ++pos;
          }
          break;
        case Pass::kOpen:
          open.Push(b == '{');
          break;
        case Pass::kClose:
          if (open.empty() || b != (open.object() ? '}' : ']')) return std::nullopt;
          open.Pop();
          if (open.empty()) {
            pos_ = span.end = pos;
            return span;
          }
          break;
        default:
          return std::nullopt;
      }
    }
  }

  // Passes a text from its opening quote at the reading place the light way: to the
  // closing quote, a backslash and the byte after it passed together, nothing checked.
  std::optional<TextSpan> PassText() {
    if (!Take('"')) return std::nullopt;
    TextSpan span{pos_, pos_, false};
    for (;;) {
      SkipWhile([](unsigned char b) { return !kTextEnds[b]; });
      char c = 0;
      if (!Peek(c)) return std::nullopt;
      if (c == '"') {
        span.end = pos_++;
        return span;
      }
      span.escaped = true;
      if ((pos_ += 2) > text_.size()) return std::nullopt;
    }
  }

  // Reads a member's key and the colon after it, with the blanks around them; the key the
  // light way when `light`.
  std::optional<TextSpan> KeyAndColon(bool light = false) {
    Blanks();
    std::optional<TextSpan> key = light ? PassText() : Text();
    Blanks();
    if (!key || !Take(':')) return std::nullopt;
    Blanks();
    return key;
  }

  // A literal word at the reading place.
  bool Literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // The kind of the value that begins with `c`.
  static JSONKind KindOfByte(char c) {
    switch (c) {
      case '{':
        return kMap;
      case '[':
        return kSlice;
      case '"':
        return kString;
      case 't':
      case 'f':
        return kBool;
      case 'n':
        return kNull;
      default:
        return kNumber;
    }
  }

 private:
  // Passes the bytes for which `pass` holds, looking at the stop token between windows.
  template <class Pass>
  void SkipWhile(Pass pass) {
    for (;;) {
      const char* const bytes = text_.data();
      size_t pos = pos_;
      const size_t limit = limit_;
      while (pos < limit && pass(static_cast<unsigned char>(bytes[pos]))) ++pos;
      pos_ = pos;
      if (pos < limit || !NextWindow()) return;
    }
  }
  // Moves the window on from the reading place: false at the end of the text, or when the
  // stop has been requested (the text then ends here).
  bool NextWindow() {
    if (pos_ >= text_.size()) return false;
    if (stop_.stop_requested()) {
      stopped_ = true;
      text_ = text_.substr(0, pos_);
      limit_ = pos_;
      return false;
    }
    limit_ = std::min(text_.size(), pos_ + kStopCheckBytes);
    return true;
  }
  bool Digits() {
    const size_t start = pos_;
    SkipWhile(IsDigit);
    return pos_ > start;
  }
  bool Scalar(char c) {
    switch (c) {
      case '"':
        return Text().has_value();
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return (c == '-' || IsDigit(static_cast<unsigned char>(c))) && Number();
    }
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
  // Reads the escape at the reading place, from its backslash.
  bool Escape() {
    if (++pos_ >= text_.size()) return false;
    const char e = text_[pos_];
    if (e != 'u') {
      ++pos_;
      return std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos;
    }
    int code = Code(pos_ + 1);
    if (code < 0 || (code >= 0xDC00 && code <= 0xDFFF)) return false;
    pos_ += 5;
    if (code >= 0xD800 && code <= 0xDBFF) {
      // A high surrogate must be followed by an escaped low one.
      if (text_.substr(pos_, 2) != "\\u") return false;
      int low = Code(pos_ + 2);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      pos_ += 6;
    }
    return true;
  }

  std::string_view text_;
  size_t pos_;
  size_t limit_;  // the end of the window read before the next look at stop_
  const std::stop_token stop_;
  bool stopped_ = false;
};

// The JSON reader of the second pass: the tokens of a text one by one, checked by a
// Reader, never copied. Texts are handed on as spans of the input, decoded by the caller
// when wanted.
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

  explicit Tokenizer(std::string_view text) : in_(text, 0) {}

  // The next token; nullopt at the end of the input, which is an error unless done().
  std::optional<Token> Next() {
    for (;;) {
      in_.Blanks();
      char c = 0;
      if (state_ == State::kDone || !in_.Peek(c)) return std::nullopt;
      switch (state_) {
        case State::kColon:
          if (!in_.Take(':')) return Fail();
          state_ = State::kValue;
          continue;
        case State::kCommaOrEnd:
          if (in_.Take(',')) {
            state_ = open_.object() ? State::kKey : State::kValue;
            continue;
          }
          return Close(c);
        case State::kKeyOrEnd:
          if (c == '}') return Close(c);
          [[fallthrough]];
        case State::kKey: {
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
  bool done() { return state_ == State::kDone && in_.AtEnd(); }

 private:
  enum class State { kValue, kValueOrEnd, kKey, kKeyOrEnd, kColon, kCommaOrEnd, kDone, kFailed };

  std::nullopt_t Fail() {
    state_ = State::kFailed;
    return std::nullopt;
  }
  Token Emit(Kind kind, size_t begin, bool escaped = false) {
    state_ = open_.empty() ? State::kDone : State::kCommaOrEnd;
    return Token{kind, begin, in_.pos(), escaped};
  }
  std::optional<Token> Close(char c) {
    if (open_.empty() || c != (open_.object() ? '}' : ']')) return Fail();
    open_.Pop();
    const size_t begin = in_.pos();
    in_.Take(c);
    return Emit(c == '}' ? Kind::kEndObject : Kind::kEndArray, begin);
  }
  std::optional<Token> Text(Kind kind) {
    const size_t begin = in_.pos();
    std::optional<TextSpan> text = in_.Text();
    if (!text) return Fail();
    return Emit(kind, begin, text->escaped);
  }
  std::optional<Token> Value(char c) {
    const size_t begin = in_.pos();
    auto emit_if = [&](bool ok, Kind kind) -> std::optional<Token> {
      if (!ok) return Fail();
      return Emit(kind, begin);
    };
    switch (c) {
      case '{':
      case '[':
        open_.Push(c == '{');
        in_.Take(c);
        state_ = c == '{' ? State::kKeyOrEnd : State::kValueOrEnd;
        return Token{c == '{' ? Kind::kBeginObject : Kind::kBeginArray, begin, in_.pos(), false};
      case '"':
        return Text(Kind::kString);
      case 't':
        return emit_if(in_.Literal("true"), Kind::kTrue);
      case 'f':
        return emit_if(in_.Literal("false"), Kind::kFalse);
      case 'n':
        return emit_if(in_.Literal("null"), Kind::kNull);
      default:
        return emit_if((c == '-' || IsDigit(static_cast<unsigned char>(c))) && in_.Number(),
                       Kind::kNumber);
    }
  }

  Reader in_;
  State state_ = State::kValue;
  OpenContainers open_;
};

using Kind = Tokenizer::Kind;
using Token = Tokenizer::Token;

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
// The longest escaped key that may name a member ("method", "params"): a longer one is
// never decoded to be compared.
constexpr size_t kLongestEscapedName = kMostTextBytesPerByte * 6;

Member MemberOf(std::string_view body, const TextSpan& key) {
  std::string decoded;
  std::string_view name = body.substr(key.begin, key.size());
  if (key.escaped && name.size() > kLongestEscapedName) return Member::kOther;
  if (key.escaped) name = decoded = DecodeText(body, key);
  if (name == "token") return Member::kToken;
  if (name == "method") return Member::kMethod;
  if (name == "params") return Member::kParams;
  return Member::kOther;
}

// Where the value of a body begins: the JSON library skips a byte order mark before it, and
// so does the scan (its spans stay spans of the body).
size_t Start(std::string_view body) { return body.starts_with("\xEF\xBB\xBF") ? 3 : 0; }

// Reads the one value of `in`'s text, and nothing after it but blanks. For an object, calls
// `member(key)` after each key and its colon: it reads the member's value, or answers false
// when the text is not JSON. The kind of the value; nullopt when the text is not one JSON
// value (or its reading was stopped).
// With `objects_only`, a text whose value is neither an object nor null is refused at its
// first byte. With `light_keys`, keys are passed the light way (Reader::PassText).
template <class OnMember>
std::optional<JSONKind> ReadMembers(Reader& in, OnMember&& member, bool objects_only,
                                    bool light_keys = false) {
  in.Blanks();
  char c = 0;
  if (!in.Peek(c) || (objects_only && c != '{' && c != 'n')) return std::nullopt;
  JSONKind kind = kMap;
  if (c != '{') {
    std::optional<ValueSpan> value = in.SkipValue();
    if (!value) return std::nullopt;
    kind = value->kind;
  } else {
    in.Take('{');
    in.Blanks();
    if (!in.Take('}')) {
      do {
        std::optional<TextSpan> key = in.KeyAndColon(light_keys);
        if (!key || !member(*key)) return std::nullopt;
        in.Blanks();
      } while (in.Take(','));
      if (!in.Take('}')) return std::nullopt;
    }
  }
  if (!in.AtEnd()) return std::nullopt;
  return kind;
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

std::optional<RPCRequestScan> ScanRPCRequest(std::string_view body, std::stop_token stop) {
  RPCRequestScan scan;
  Reader in(body, Start(body), std::move(stop));
  std::optional<JSONKind> kind = ReadMembers(in, [&](const TextSpan& key) {
    const Member member = MemberOf(body, key);
    if (member == Member::kParams && in.Take('[')) {
      // Its elements are counted, and the place of the first one kept.
      scan.params_kind = kSlice;
      scan.params_length = 0;
      scan.first_param_kind = kNull;
      scan.element_begin = scan.element_end = 0;
      in.Blanks();
      if (in.Take(']')) return true;
      do {
        std::optional<ValueSpan> element = in.SkipValue();
        if (!element) return false;
        if (scan.params_length++ == 0) {
          scan.first_param_kind = element->kind;
          scan.element_begin = element->begin;
          scan.element_end = element->end;
        }
        in.Blanks();
      } while (in.Take(','));
      return in.Take(']');
    }
    std::optional<ValueSpan> value = in.SkipValue();
    if (!value) return false;
    if (member == Member::kToken || member == Member::kMethod) {
      std::optional<TextSpan>& text = member == Member::kToken ? scan.token : scan.method;
      text = std::nullopt;
      if (value->kind == kString) text = value->text();
    } else if (member == Member::kParams) {
      scan.params_kind = value->kind;
      scan.params_length = 0;
      scan.first_param_kind = kNull;
      scan.element_begin = scan.element_end = 0;
    }
    return true;
  }, /*objects_only=*/true);
  // A stopped reading has seen only the start of the body: it answers nothing.
  if (in.stopped() || !kind || (*kind != kMap && *kind != kNull)) return std::nullopt;
  scan.is_null = *kind == kNull;
  return scan;
}

std::optional<RPCTokenScan> ScanRPCToken(std::string_view body, std::stop_token stop) {
  RPCTokenScan scan;
  Reader in(body, Start(body), std::move(stop));
  std::optional<JSONKind> kind = ReadMembers(in, [&](const TextSpan& key) {
    // A key passed the light way is read exactly where it is decoded: when it is short
    // enough to name a member and holds escapes (MemberOf decodes it). The token's text is
    // read exactly.
    if (key.escaped && key.size() <= kLongestEscapedName) {
      std::optional<TextSpan> exact = Reader(body, key.begin - 1).Text();
      if (!exact || exact->end != key.end) return false;
    }
    if (MemberOf(body, key) != Member::kToken) return in.PassValue().has_value();
    std::optional<ValueSpan> value = in.SkipValue();
    if (!value) return false;
    scan.token = std::nullopt;
    if (value->kind == kString) scan.token = value->text();
    return true;
  }, /*objects_only=*/true, /*light_keys=*/true);
  if (in.stopped() || !kind) return std::nullopt;
  return scan;
}

std::optional<JSONKind> ScanMembers(
    std::string_view body, const std::function<void(const TextSpan&, const ValueSpan&)>& member) {
  Reader in(body, Start(body));
  return ReadMembers(in, [&](const TextSpan& key) {
    std::optional<ValueSpan> value = in.SkipValue();
    if (value) member(key, *value);
    return value.has_value();
  }, /*objects_only=*/false);
}

std::optional<TextSpan> LeadingToken(std::string_view prefix) {
  Reader in(prefix, Start(prefix));
  in.Blanks();
  if (!in.Take('{')) return std::nullopt;
  std::optional<TextSpan> key = in.KeyAndColon();
  if (!key || key->escaped || prefix.substr(key->begin, key->size()) != "token") return std::nullopt;
  if (char c = 0; !in.Peek(c) || c != '"') return std::nullopt;
  return in.Text();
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
