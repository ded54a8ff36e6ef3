#pragma once

// A push tokenizer for HTML: fed a page chunk by chunk, it yields start tags (plain or
// self-closing), end tags, text, comments and doctypes in document order, following the
// HTML5 tokenizer states for data, tags, attributes, comments, doctypes and bogus comments.
//
// Unlike a conforming HTML5 tokenizer it keeps every attribute of a tag, repeated keys
// included, in document order. Tag names and attribute keys come in ASCII lower case,
// values as written with character references resolved. A token split across chunks comes
// out whole, and the tokens of a page do not depend on how it was cut into chunks.
//
// After a start tag of `script`, `style`, `xmp`, `iframe`, `noembed`, `noframes` or
// `noscript` everything up to "</name" followed by a blank, "/" or ">" (any case) is text;
// after `title` and `textarea` the same, with character references resolved; after
// `plaintext` the rest of the page is text. Script content has no escape states: "<!--"
// inside a script changes nothing. Input that ends inside a tag drops that tag.
//
// Not thread-safe; one tokenizer reads one page.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor::linktag {

enum class TokenKind { kText, kStartTag, kSelfClosingTag, kEndTag, kComment, kDoctype };

struct Attribute {
  std::string key;    // ASCII lower case
  std::string value;  // as written, character references resolved

  bool operator==(const Attribute&) const = default;
};

struct Token {
  TokenKind kind = TokenKind::kText;
  // Tags: the name, ASCII lower case. Text, comment, doctype: the content (empty when the
  // tokenizer was made without keep_text).
  std::string data;
  // Start and self-closing tags: every attribute in document order. Empty otherwise.
  std::vector<Attribute> attributes;

  bool operator==(const Token&) const = default;
};

// Receives each token; returns false to stop the tokenizer.
using TokenSink = std::function<bool(const Token&)>;

class Tokenizer {
 public:
  // `keep_text` false: text, comment and doctype tokens still come, with empty data, which
  // spares copying the text of a page that is only searched for tags.
  explicit Tokenizer(bool keep_text = true);

  // Reads the next chunk of the page and hands `sink` every token completed by it. Returns
  // false as soon as the sink returns false: the rest of the chunk is not read, and later
  // calls of Feed and Finish read nothing and return false.
  bool Feed(std::string_view chunk, const TokenSink& sink);

  // The end of the page: hands `sink` the tokens still pending (text, an unfinished comment
  // or doctype); an unfinished tag is dropped. Returns false when the sink stopped. Feed
  // and Finish read nothing afterwards.
  bool Finish(const TokenSink& sink);

 private:
  enum class State;

  void Step(int c);  // one input byte, or kEof
  void Reconsume(State s, int c);
  void EmitText(int c);
  void EmitTextString(std::string_view s);
  void Emit(TokenKind kind);
  void EmitTag();
  void FlushText();
  void StartTag(TokenKind kind, int c);
  void StartAttribute();
  void AppendAttrName(int c);
  void StartCharRef(State return_state);
  void CharRefAppend(std::string_view s);
  void FinishNamedRef(int next);
  void FinishNumericRef();
  bool InAttribute() const;
  bool AppropriateEndTag() const;
  void ScanData(std::string_view chunk, size_t& i);

  const bool keep_text_;
  State state_;
  State return_state_;  // of a character reference
  State raw_state_;     // the raw-text state an end tag candidate falls back to
  bool stopped_ = false;
  bool finished_ = false;
  bool after_cr_ = false;
  const TokenSink* sink_ = nullptr;

  std::string text_;  // pending text, emitted before the next other token
  bool has_text_ = false;
  Token token_;         // the tag, comment or doctype being read
  bool tag_is_end_ = false;
  bool self_closing_ = false;
  std::string last_start_tag_;  // for the end tag that closes raw text
  std::string temp_;            // "</name" of a raw-text end tag candidate; markup lookahead
  std::string ref_;             // the characters of a reference after "&"
  unsigned long ref_code_ = 0;  // numeric reference value, capped
};

// The test of one tag token: the `href` of a `link` start or self-closing tag that carries
// rel="alternate" and type="application/kestivon" (exact, case counts) and a non-empty
// href (the last one when repeated), else the empty text.
std::string checkTag(const Token& token);

// The scan of one page for the first matching link: a tokenizer without text that stops
// at the first tag for which checkTag answers.
class LinkScanner {
 public:
  LinkScanner() = default;
  LinkScanner(const LinkScanner&) = delete;  // the sink refers to this object
  LinkScanner& operator=(const LinkScanner&) = delete;

  // Reads the next chunk; returns true once a match is found (the rest of the page need
  // not be read, and later calls read nothing).
  bool Feed(std::string_view chunk);
  // The end of the page; returns true when there is a match.
  bool Finish();
  // The href found, if any.
  const std::optional<std::string>& match() const { return match_; }

 private:
  bool OnToken(const Token& token);

  Tokenizer tokenizer_{/*keep_text=*/false};
  TokenSink sink_{[this](const Token& t) { return OnToken(t); }};
  std::optional<std::string> match_;
};

}  // namespace quor::linktag
