/*
 * Turns HTML bytes into tokens with a state machine and uses it to find one particular kind of
 * link tag in a page. Feed normalizes line ends and passes single bytes to Step, while plain runs
 * in the data state take a shortcut through ScanData. Step builds a tag, comment or doctype in
 * token_ and gathers text in text_, which is flushed ahead of each other token so that document
 * order holds. All progress lives in members, so a chunk may end at any byte. LinkScanner drives a
 * tokenizer with a sink that tests each start tag and stops the reading at the first match.
 */
#include "quorappglue/linktag/tokenizer.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace quor::linktag {
namespace {

// Feed passes bytes as 0 to 255, so -1 cannot collide with input, not even with byte 0xFF.
constexpr int kEof = -1;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The name has no leading "&" but includes the ";" where the reference has one, because
// FinishNamedRef treats the two spellings differently.
struct Entity {
  std::string_view name;
  std::string_view value;
};

// HTML5's named character references, sorted by name (generated at build time).
constexpr Entity kEntities[] = {
#include "quorappglue/linktag/entities.inc"
};

bool IsAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }
bool IsAlnum(int c) { return IsAlpha(c) || IsDigit(c); }
// CR is absent because Feed has already turned it into LF. kEof fails this test and the other
// character classes too.
bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f'; }
int HexValue(int c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Only ASCII letters change; the bytes of a UTF-8 sequence pass through untouched.
char Lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

// The binary search needs the table in the byte order of string_view's operator<; in another
// order, names would be missed without any error.
const Entity* FindEntity(std::string_view name) {
  auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                             [](const Entity& e, std::string_view n) { return e.name < n; });
  return it != std::end(kEntities) && it->name == name ? it : nullptr;
}

// Names that start with the prefix sort at or directly after it, so looking at the first name not
// less than the prefix is enough.
bool IsEntityPrefix(std::string_view prefix) {
  auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), prefix,
                             [](const Entity& e, std::string_view n) { return e.name < n; });
  return it != std::end(kEntities) && it->name.starts_with(prefix);
}

// Does not check for surrogates or values above 0x10FFFF; FinishNumericRef replaces those before
// the call. Example: 0x20AC takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// HTML5's replacements of numeric references in 0x80-0x9F (windows-1252); 0 keeps the
// code point.
constexpr std::array<unsigned short, 32> kC1Replacements = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

}  // namespace

// Each state says what the next byte means. The raw states serve both kRawText and kRcData, with
// raw_state_ telling which to return to; the reference states serve text and attribute values,
// with return_state_ doing the same.
enum class Tokenizer::State {
  kData,
  kRcData,
  kRawText,
  kPlainText,
  kTagOpen,
  kEndTagOpen,
  kTagName,
  kRawLessThan,
  kRawEndTagOpen,
  kRawEndTagName,
  kBeforeAttrName,
  kAttrName,
  kAfterAttrName,
  kBeforeAttrValue,
  kAttrValueDq,
  kAttrValueSq,
  kAttrValueUnquoted,
  kAfterAttrValueQuoted,
  kSelfClosingStartTag,
  kBogusComment,
  kMarkupDeclOpen,
  kCommentStart,
  kCommentStartDash,
  kComment,
  kCommentEndDash,
  kCommentEnd,
  kCommentEndBang,
  kDoctype,
  kCharRef,
  kNamedRef,
  kNumericRef,
  kHexRefStart,
  kHexRef,
  kDecRef,
};

Tokenizer::Tokenizer(bool keep_text)
    : keep_text_(keep_text),
      state_(State::kData),
      return_state_(State::kData),
      raw_state_(State::kRawText) {}

// The sink pointer is held only for the length of the call, so the caller may pass a different
// sink each time. Text at the end of a chunk is not flushed here: it may continue in the next
// chunk, and flushing would make the tokens depend on the cuts.
bool Tokenizer::Feed(std::string_view chunk, const TokenSink& sink) {
  if (stopped_ || finished_) return false;
  sink_ = &sink;
  size_t i = 0;
  while (i < chunk.size() && !stopped_) {
    // Right after a CR the shortcut must wait, since ScanData would copy the LF of a CR LF pair as
    // a second line end.
    if (state_ == State::kData && !after_cr_) {
      ScanData(chunk, i);
      if (i == chunk.size()) break;
    }
    const auto c = static_cast<unsigned char>(chunk[i++]);
    // Line ends: CR LF and a lone CR read as LF.
    if (c == '\n' && after_cr_) {
      // The CR already went to Step as LF. The flag outlives the call, so a pair split between two
      // chunks still counts once.
      after_cr_ = false;
      continue;
    }
    after_cr_ = c == '\r';
    Step(after_cr_ ? '\n' : c);
  }
  sink_ = nullptr;
  return !stopped_;
}

// After this call both Feed and Finish refuse input, whether or not the sink stopped.
bool Tokenizer::Finish(const TokenSink& sink) {
  if (stopped_ || finished_) return false;
  finished_ = true;
  sink_ = &sink;
  // States inside a tag ignore kEof, which is how an unfinished tag gets dropped. States that hold
  // back characters, such as "<" or a reference, release them as text first, so the flush has to
  // come after this step.
  Step(kEof);
  if (!stopped_) FlushText();
  sink_ = nullptr;
  return !stopped_;
}

// Plain text up to the next "<", "&" or CR in one move.
void Tokenizer::ScanData(std::string_view chunk, size_t& i) {
  const char* begin = chunk.data() + i;
  const size_t n = chunk.size() - i;
  // Each search is limited to the run found so far, so the run ends at the earliest of the three
  // characters. They are left for Step, which gives them their meaning.
  const char* lt = static_cast<const char*>(std::memchr(begin, '<', n));
  size_t run = lt ? static_cast<size_t>(lt - begin) : n;
  if (const void* amp = std::memchr(begin, '&', run)) run = static_cast<const char*>(amp) - begin;
  if (const void* cr = std::memchr(begin, '\r', run)) run = static_cast<const char*>(cr) - begin;
  if (run == 0) return;
  if (keep_text_) text_.append(begin, run);
  // Set even when the text is not kept, so that a text token still comes.
  has_text_ = true;
  i += run;
}

// Hands the same byte to another state without consuming it. Step calls itself here, so a state
// must not pass a byte to one that would hand it straight back.
void Tokenizer::Reconsume(State s, int c) {
  state_ = s;
  Step(c);
}

void Tokenizer::EmitText(int c) {
  if (keep_text_) text_.push_back(static_cast<char>(c));
  has_text_ = true;
}

void Tokenizer::EmitTextString(std::string_view s) {
  if (s.empty()) return;
  if (keep_text_) text_.append(s);
  has_text_ = true;
}

// Joins everything gathered since the last token into one text token. It tests has_text_ rather
// than text_, which stays empty when keep_text_ is false.
void Tokenizer::FlushText() {
  if (!has_text_ || stopped_) return;
  has_text_ = false;
  Token text{TokenKind::kText, std::move(text_), {}};
  // A moved-from string has no guaranteed content, so it is cleared before new text is appended.
  text_.clear();
  if (!(*sink_)(text)) stopped_ = true;
}

// The sink may stop at the pending text; then the token itself must not be delivered, hence the
// second check.
void Tokenizer::Emit(TokenKind kind) {
  FlushText();
  if (stopped_) return;
  token_.kind = kind;
  if (!(*sink_)(token_)) stopped_ = true;
}

// Chooses the state for the content after the tag. Data is the default, which is also how an end
// tag leaves raw text.
void Tokenizer::EmitTag() {
  state_ = State::kData;
  if (tag_is_end_) {
    // Attributes of an end tag are parsed like others, but the token promises none.
    token_.attributes.clear();
    Emit(TokenKind::kEndTag);
    return;
  }
  const std::string& name = token_.data;
  // Remembered before the sink runs, as only an end tag of this name can close the raw text that
  // may follow.
  last_start_tag_ = name;
  if (name == "script" || name == "style" || name == "xmp" || name == "iframe" ||
      name == "noembed" || name == "noframes" || name == "noscript") {
    // raw_state_ is set along with state_, so a failed end tag candidate returns to the right kind
    // of text. The choice ignores self_closing_: "<script/>" opens raw text too.
    state_ = raw_state_ = State::kRawText;
  } else if (name == "title" || name == "textarea") {
    state_ = raw_state_ = State::kRcData;
  } else if (name == "plaintext") {
    state_ = State::kPlainText;
  }
  Emit(self_closing_ ? TokenKind::kSelfClosingTag : TokenKind::kStartTag);
}

// Resets token_ for a comment or doctype as well as for a tag. Emit leaves the old content in
// place, so skipping this would leak the previous name and attributes into the next token.
void Tokenizer::StartTag(TokenKind kind, int c) {
  token_.kind = kind;
  token_.data.clear();
  token_.attributes.clear();
  tag_is_end_ = kind == TokenKind::kEndTag;
  self_closing_ = false;
}

void Tokenizer::StartAttribute() { token_.attributes.emplace_back(); }

// Needs an attribute opened by StartAttribute, since back() on an empty vector is undefined. The
// states keep this: each path into kAttrName opens one first.
void Tokenizer::AppendAttrName(int c) {
  if (c == 0) {
    token_.attributes.back().key.append(kReplacement);
  } else {
    token_.attributes.back().key.push_back(Lower(c));
  }
}

// Meaningful only while a reference is being read, because return_state_ keeps its old value
// afterwards.
bool Tokenizer::InAttribute() const {
  return return_state_ == State::kAttrValueDq || return_state_ == State::kAttrValueSq ||
         return_state_ == State::kAttrValueUnquoted;
}

// Compares lower-case names, so "</SCRIPT>" closes "<script>" while "</scripts>" remains text.
bool Tokenizer::AppropriateEndTag() const {
  return !last_start_tag_.empty() && token_.data == last_start_tag_;
}

void Tokenizer::StartCharRef(State return_state) {
  return_state_ = return_state;
  ref_.clear();
  state_ = State::kCharRef;
}

// Attribute values are stored even when keep_text_ is false; that flag affects only text, comments
// and doctypes.
void Tokenizer::CharRefAppend(std::string_view s) {
  if (InAttribute()) {
    token_.attributes.back().value.append(s);
  } else {
    EmitTextString(s);
  }
}

// The longest reference name at the start of ref_. A name without ";" in an attribute,
// followed by "=" or a letter or digit, stays as written.
void Tokenizer::FinishNamedRef(int next) {
  // Tries prefixes from longest to shortest. For "&notit" ref_ ends as "noti" with next "t":
  // "noti" is no name, "not" is, so text gets its character followed by "i", and the caller reads
  // "t" again.
  for (size_t k = ref_.size(); k > 0; --k) {
    const std::string_view name(ref_.data(), k);
    const Entity* e = FindEntity(name);
    if (e == nullptr) continue;
    // The character after the name lies either in the unused rest of ref_ or, when all of ref_
    // matched, in next.
    const int following = k < ref_.size() ? static_cast<unsigned char>(ref_[k]) : next;
    // Keeps query strings intact: in an attribute, "&notit" finds "not" followed by the letter "i"
    // and stays as written. The break gives up on shorter names too.
    if (InAttribute() && name.back() != ';' && following != kEof &&
        (following == '=' || IsAlnum(following))) {
      break;
    }
    CharRefAppend(e->value);
    CharRefAppend(std::string_view(ref_).substr(k));
    return;
  }
  // Also reached with an empty ref_, when the first character starts no name; then only "&" is
  // written.
  CharRefAppend("&");
  CharRefAppend(ref_);
}

void Tokenizer::FinishNumericRef() {
  unsigned long cp = ref_code_;
  // Zero, surrogates and values past the Unicode range have no valid encoding as text here and
  // become U+FFFD. The cap in Step keeps oversized numbers above 0x10FFFF, so they land here too.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = 0xFFFD;
  } else if (cp >= 0x80 && cp <= 0x9F && kC1Replacements[cp - 0x80] != 0) {
    // For "&#128;" the index is 0x80 - 0x80 = 0, giving 0x20AC, the euro sign. "&#129;" finds 0
    // and stays 0x81.
    cp = kC1Replacements[cp - 0x80];
  }
  std::string out;
  AppendUtf8(out, cp);
  CharRefAppend(out);
}

// Handles one byte in the current state. A branch either consumes it or passes it on with
// Reconsume, and a state is set before its token is emitted.
void Tokenizer::Step(int c) {
  switch (state_) {
    case State::kData:
      if (c == '&') {
        StartCharRef(State::kData);
      } else if (c == '<') {
        state_ = State::kTagOpen;
      } else if (c != kEof) {
        // A zero byte stays as it is here, matching what ScanData copies; the raw and plain text
        // states replace it.
        EmitText(c);
      }
      break;

    case State::kRcData:
    case State::kRawText:
      if (c == '&' && state_ == State::kRcData) {
        StartCharRef(State::kRcData);
      } else if (c == '<') {
        state_ = State::kRawLessThan;
      } else if (c == 0) {
        EmitTextString(kReplacement);
      } else if (c != kEof) {
        EmitText(c);
      }
      break;

    case State::kPlainText:
      if (c == 0) {
        EmitTextString(kReplacement);
      } else if (c != kEof) {
        EmitText(c);
      }
      break;

    case State::kTagOpen:
      if (c == '!') {
        temp_.clear();
        state_ = State::kMarkupDeclOpen;
      } else if (c == '/') {
        state_ = State::kEndTagOpen;
      } else if (IsAlpha(c)) {
        StartTag(TokenKind::kStartTag, c);
        Reconsume(State::kTagName, c);
      } else if (c == '?') {
        StartTag(TokenKind::kComment, c);
        Reconsume(State::kBogusComment, c);
      } else {
        // The "<" opened nothing, so it becomes text, and the byte is read afresh: in "<<a>" the
        // second "<" still opens a tag.
        EmitText('<');
        Reconsume(State::kData, c);
      }
      break;

    case State::kEndTagOpen:
      if (IsAlpha(c)) {
        StartTag(TokenKind::kEndTag, c);
        Reconsume(State::kTagName, c);
      } else if (c == '>') {
        // "</>" yields no token at all.
        state_ = State::kData;
      } else if (c == kEof) {
        EmitTextString("</");
      } else {
        StartTag(TokenKind::kComment, c);
        Reconsume(State::kBogusComment, c);
      }
      break;

    case State::kTagName:
      if (IsSpace(c)) {
        state_ = State::kBeforeAttrName;
      } else if (c == '/') {
        state_ = State::kSelfClosingStartTag;
      } else if (c == '>') {
        EmitTag();
      } else if (c == 0) {
        token_.data.append(kReplacement);
      } else if (c != kEof) {
        token_.data.push_back(Lower(c));
      }  // at the end of the input the tag is dropped
      break;

    case State::kRawLessThan:
      if (c == '/') {
        temp_.clear();
        state_ = State::kRawEndTagOpen;
      } else {
        EmitText('<');
        Reconsume(raw_state_, c);
      }
      break;

    case State::kRawEndTagOpen:
      if (IsAlpha(c)) {
        // Overwriting token_ is fine here, as the start tag that opened the raw text has already
        // been emitted.
        StartTag(TokenKind::kEndTag, c);
        Reconsume(State::kRawEndTagName, c);
      } else {
        EmitTextString("</");
        Reconsume(raw_state_, c);
      }
      break;

    case State::kRawEndTagName:
      if (IsSpace(c) && AppropriateEndTag()) {
        state_ = State::kBeforeAttrName;
      } else if (c == '/' && AppropriateEndTag()) {
        state_ = State::kSelfClosingStartTag;
      } else if (c == '>' && AppropriateEndTag()) {
        EmitTag();
      } else if (IsAlpha(c)) {
        // The name is kept twice: in lower case for the comparison and as written in temp_, so a
        // candidate that fails can be put back exactly. In a title, "</Tb>" returns as "</Tb" and
        // then ">" is read as text.
        token_.data.push_back(Lower(c));
        temp_.push_back(static_cast<char>(c));
      } else {
        EmitTextString("</");
        EmitTextString(temp_);
        Reconsume(raw_state_, c);
      }
      break;

    case State::kBeforeAttrName:
      if (IsSpace(c)) {
      } else if (c == '/' || c == '>' || c == kEof) {
        // "=" is kept out of this hand-over because kAfterAttrName would take it as the start of a
        // value, possibly with no attribute to hold it.
        Reconsume(State::kAfterAttrName, c);
      } else if (c == '=') {
        StartAttribute();
        // A "=" where a name should start belongs to the name: "<a =x>" has the key "=x".
        token_.attributes.back().key.push_back('=');
        state_ = State::kAttrName;
      } else {
        StartAttribute();
        Reconsume(State::kAttrName, c);
      }
      break;

    case State::kAttrName:
      if (IsSpace(c) || c == '/' || c == '>' || c == kEof) {
        Reconsume(State::kAfterAttrName, c);
      } else if (c == '=') {
        state_ = State::kBeforeAttrValue;
      } else {
        AppendAttrName(c);
      }
      break;

    case State::kAfterAttrName:
      if (IsSpace(c)) {
      } else if (c == '/') {
        state_ = State::kSelfClosingStartTag;
      } else if (c == '=') {
        state_ = State::kBeforeAttrValue;
      } else if (c == '>') {
        EmitTag();
      } else if (c != kEof) {
        // A new name after a blank means the previous attribute had no value; it keeps the empty
        // one, as "b" does in "<a b c>".
        StartAttribute();
        Reconsume(State::kAttrName, c);
      }
      break;

    case State::kBeforeAttrValue:
      if (IsSpace(c)) {
      } else if (c == '"') {
        state_ = State::kAttrValueDq;
      } else if (c == '\'') {
        state_ = State::kAttrValueSq;
      } else if (c == '>') {
        EmitTag();
      } else {
        // "/" is an ordinary character from here on: "<a href=x/>" has the value "x/" and is a
        // plain start tag.
        Reconsume(State::kAttrValueUnquoted, c);
      }
      break;

    case State::kAttrValueDq:
    case State::kAttrValueSq:
      if (c == (state_ == State::kAttrValueDq ? '"' : '\'')) {
        state_ = State::kAfterAttrValueQuoted;
      } else if (c == '&') {
        StartCharRef(state_);
      } else if (c == 0) {
        token_.attributes.back().value.append(kReplacement);
      } else if (c != kEof) {
        token_.attributes.back().value.push_back(static_cast<char>(c));
      }
      break;

    case State::kAttrValueUnquoted:
      if (IsSpace(c)) {
        state_ = State::kBeforeAttrName;
      } else if (c == '&') {
        StartCharRef(state_);
      } else if (c == '>') {
        EmitTag();
      } else if (c == 0) {
        token_.attributes.back().value.append(kReplacement);
      } else if (c != kEof) {
        token_.attributes.back().value.push_back(static_cast<char>(c));
      }
      break;

    case State::kAfterAttrValueQuoted:
      if (IsSpace(c)) {
        state_ = State::kBeforeAttrName;
      } else if (c == '/') {
        state_ = State::kSelfClosingStartTag;
      } else if (c == '>') {
        EmitTag();
      } else if (c != kEof) {
        // A missing blank between attributes is tolerated: a="1"b="2" gives two.
        Reconsume(State::kBeforeAttrName, c);
      }
      break;

    case State::kSelfClosingStartTag:
      if (c == '>') {
        self_closing_ = true;
        EmitTag();
      } else if (c != kEof) {
        // A "/" not followed by ">" is ignored, so "<a/b>" has an attribute "b".
        Reconsume(State::kBeforeAttrName, c);
      }
      break;

    case State::kBogusComment:
      if (c == '>') {
        state_ = State::kData;
        Emit(TokenKind::kComment);
      } else if (c == kEof) {
        Emit(TokenKind::kComment);
      } else if (keep_text_) {
        if (c == 0) {
          token_.data.append(kReplacement);
        } else {
          token_.data.push_back(static_cast<char>(c));
        }
      }
      break;

    case State::kMarkupDeclOpen: {
      // Up to seven characters of lookahead: "--", "DOCTYPE" in any case, "[CDATA[".
      std::string t = temp_;
      // temp_ holds the characters accepted so far and t adds the current one, so the lookahead
      // survives a chunk boundary. The three candidates differ in their first character, so at
      // most one can match.
      if (c != kEof) t.push_back(static_cast<char>(c));
      std::string lowered = t;
      for (auto& ch : lowered) ch = Lower(static_cast<unsigned char>(ch));
      if (c != kEof && std::string_view("--").starts_with(t)) {
        temp_ = t;
        if (t.size() == 2) {
          StartTag(TokenKind::kComment, c);
          state_ = State::kCommentStart;
        }
      } else if (c != kEof && std::string_view("doctype").starts_with(lowered)) {
        temp_ = t;
        if (t.size() == 7) {
          StartTag(TokenKind::kDoctype, c);
          state_ = State::kDoctype;
        }
      } else if (c != kEof && std::string_view("[CDATA[").starts_with(t)) {
        temp_ = t;
        if (t.size() == 7) {
          StartTag(TokenKind::kComment, c);
          // CDATA is read as a bogus comment that keeps its opening: "<![CDATA[a]]>" gives
          // "[CDATA[a]]".
          if (keep_text_) token_.data = t;
          state_ = State::kBogusComment;
        }
      } else {
        StartTag(TokenKind::kComment, c);
        // Uses temp_, not t, because the current byte is read again below and would otherwise
        // appear twice. "<!doc>" gives the comment "doc".
        if (keep_text_) token_.data = temp_;
        Reconsume(State::kBogusComment, c);
      }
      break;
    }

    case State::kCommentStart:
      if (c == '-') {
        state_ = State::kCommentStartDash;
      } else if (c == '>') {  // "<!-->"
        state_ = State::kData;
        Emit(TokenKind::kComment);
      } else {
        Reconsume(State::kComment, c);
      }
      break;

    case State::kCommentStartDash:
      if (c == '-') {
        state_ = State::kCommentEnd;
      } else if (c == '>') {  // "<!--->"
        state_ = State::kData;
        Emit(TokenKind::kComment);
      } else if (c == kEof) {
        Emit(TokenKind::kComment);
      } else {
        if (keep_text_) token_.data.push_back('-');
        Reconsume(State::kComment, c);
      }
      break;

    case State::kComment:
      if (c == '-') {
        // Dashes are held back in the state instead of stored, as they may belong to the closing
        // "-->". The states below add them once another character shows they were content; at the
        // end of the input they are dropped.
        state_ = State::kCommentEndDash;
      } else if (c == kEof) {
        Emit(TokenKind::kComment);
      } else if (keep_text_) {
        if (c == 0) {
          token_.data.append(kReplacement);
        } else {
          token_.data.push_back(static_cast<char>(c));
        }
      }
      break;

    case State::kCommentEndDash:
      if (c == '-') {
        state_ = State::kCommentEnd;
      } else if (c == kEof) {
        Emit(TokenKind::kComment);
      } else {
        if (keep_text_) token_.data.push_back('-');
        Reconsume(State::kComment, c);
      }
      break;

    case State::kCommentEnd:
      if (c == '>') {
        state_ = State::kData;
        Emit(TokenKind::kComment);
      } else if (c == '!') {
        state_ = State::kCommentEndBang;
      } else if (c == '-') {
        // Two dashes stay pending and the surplus one becomes content: "<!--a--->" gives "a-".
        if (keep_text_) token_.data.push_back('-');
      } else if (c == kEof) {
        Emit(TokenKind::kComment);
      } else {
        if (keep_text_) token_.data.append("--");
        Reconsume(State::kComment, c);
      }
      break;

    case State::kCommentEndBang:
      if (c == '-') {
        // The "--!" was content, but the new dash may open a real end, so one dash stays pending:
        // "<!--a--!-->" gives "a--!".
        if (keep_text_) token_.data.append("--!");
        state_ = State::kCommentEndDash;
      } else if (c == '>') {  // "--!>"
        state_ = State::kData;
        Emit(TokenKind::kComment);
      } else if (c == kEof) {
        Emit(TokenKind::kComment);
      } else {
        if (keep_text_) token_.data.append("--!");
        Reconsume(State::kComment, c);
      }
      break;

    case State::kDoctype:
      if (c == '>' || c == kEof) {
        if (keep_text_) {
          const size_t start = token_.data.find_first_not_of(" \t\n\f");
          // With nothing but blanks the search returns npos, which the minimum turns into the full
          // length, so all of it is erased.
          token_.data.erase(0, std::min(start, token_.data.size()));
        }
        state_ = State::kData;
        Emit(TokenKind::kDoctype);
      } else if (keep_text_) {
        if (c == 0) {
          token_.data.append(kReplacement);
        } else {
          token_.data.push_back(static_cast<char>(c));
        }
      }
      break;

    case State::kCharRef:
      if (IsAlnum(c)) {
        Reconsume(State::kNamedRef, c);
      } else if (c == '#') {
        // Numeric references keep the "#" and any "x" in ref_, so that a failed one can be written
        // back in its original case.
        ref_ = "#";
        state_ = State::kNumericRef;
      } else {
        CharRefAppend("&");
        Reconsume(return_state_, c);
      }
      break;

    case State::kNamedRef:
      // Collects only while some name can still match, which bounds ref_ by the longest name in
      // the table.
      if (c != kEof && (IsAlnum(c) || c == ';') &&
          IsEntityPrefix(std::string(ref_) + static_cast<char>(c))) {
        ref_.push_back(static_cast<char>(c));
        if (c == ';') {  // names end at ";"
          // The name already ends in ";", so no following character matters. The ";" is consumed,
          // hence no Reconsume.
          FinishNamedRef(kEof);
          state_ = return_state_;
        }
      } else {
        FinishNamedRef(c);
        Reconsume(return_state_, c);
      }
      break;

    case State::kNumericRef:
      if (c == 'x' || c == 'X') {
        ref_.push_back(static_cast<char>(c));
        state_ = State::kHexRefStart;
      } else if (IsDigit(c)) {
        ref_code_ = 0;
        Reconsume(State::kDecRef, c);
      } else {
        CharRefAppend("&#");
        Reconsume(return_state_, c);
      }
      break;

    case State::kHexRefStart:
      if (HexValue(c) >= 0) {
        ref_code_ = 0;
        Reconsume(State::kHexRef, c);
      } else {
        // Without a hex digit nothing is resolved: "&#Xg" comes out unchanged.
        CharRefAppend("&");
        CharRefAppend(ref_);
        Reconsume(return_state_, c);
      }
      break;

    case State::kHexRef:
    case State::kDecRef: {
      const bool hex = state_ == State::kHexRef;
      const int v = hex ? HexValue(c) : (IsDigit(c) ? c - '0' : -1);
      if (v >= 0) {
        // Capping after each digit prevents overflow on endless digits: the largest intermediate
        // value, 0x110000 * 16 + 15, fits in 32 bits. The cap is itself out of range, so such a
        // number ends as U+FFFD.
        ref_code_ = std::min<unsigned long>(ref_code_ * (hex ? 16 : 10) + v, 0x110000);
      } else if (c == ';') {
        FinishNumericRef();
        state_ = return_state_;
      } else {
        // The ";" is optional, so "&#65 " gives "A" and the blank is then read in the return
        // state.
        FinishNumericRef();
        Reconsume(return_state_, c);
      }
      break;
    }
  }
}

// Relies on the tokenizer's lower-case names and keys, so "<LINK HREF=...>" qualifies. Values are
// compared whole: rel="alternate nofollow" does not match.
std::string checkTag(const Token& token) {
  if ((token.kind != TokenKind::kStartTag && token.kind != TokenKind::kSelfClosingTag) ||
      token.data != "link" || token.attributes.empty()) {
    return {};
  }
  bool rel = false, type = false;
  const std::string* href = nullptr;
  for (const auto& a : token.attributes) {
    if (a.key == "rel" && a.value == "alternate") rel = true;
    if (a.key == "type" && a.value == "application/kestivon") type = true;
    // Points into the token, which outlives the loop; the text is copied only on a match. A later
    // empty href replaces an earlier good one, and the tag then fails.
    if (a.key == "href") href = &a.value;
  }
  if (rel && type && href != nullptr && !href->empty()) return *href;
  return {};
}

// The result follows the sink's convention, the reverse of Feed below: false means found, and
// makes the tokenizer stop.
bool LinkScanner::OnToken(const Token& token) {
  if (token.kind != TokenKind::kStartTag && token.kind != TokenKind::kSelfClosingTag) return true;
  std::string href = checkTag(token);
  if (href.empty()) return true;
  match_ = std::move(href);
  return false;
}

bool LinkScanner::Feed(std::string_view chunk) {
  // The tokenizer's own result is not needed, because match_ is what tells a hit from a page read
  // to its end.
  if (!match_) tokenizer_.Feed(chunk, sink_);
  return match_.has_value();
}

bool LinkScanner::Finish() {
  // The end of the input completes only text, comments and doctypes, which OnToken passes over, so
  // this call cannot add a match to what Feed found.
  if (!match_) tokenizer_.Finish(sink_);
  return match_.has_value();
}

}  // namespace quor::linktag
