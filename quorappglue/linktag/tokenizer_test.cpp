/*
 * Checks that the tokenizer and the link scanner give the same answer however a page is cut into
 * chunks. Tokens and Scan feed a page piece by piece and end it with Finish, except that Scan
 * returns at the first match. Render flattens a token list into one string, so that a table row
 * can state its expected tokens compactly. The two tables hold fixed pages, and the last test
 * compares randomly cut random pages with their uncut result.
 */
#include "quorappglue/linktag/tokenizer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quor::linktag {
namespace {

// Tokens in a compact form: S:name[key=value]…, S/: for self-closing, E:name, T"text",
// C"comment", D"doctype", joined by "|".
std::string Render(const std::vector<Token>& tokens) {
  std::string out;
  for (const auto& t : tokens) {
    if (!out.empty()) out += "|";
    switch (t.kind) {
      case TokenKind::kStartTag:
      case TokenKind::kSelfClosingTag:
        // The parentheses are needed because + binds tighter than the conditional.
        out += (t.kind == TokenKind::kStartTag ? "S:" : "S/:") + t.data;
        for (const auto& a : t.attributes) out += "[" + a.key + "=" + a.value + "]";
        break;
      case TokenKind::kEndTag: out += "E:" + t.data; break;
      case TokenKind::kText: out += "T\"" + t.data + "\""; break;
      case TokenKind::kComment: out += "C\"" + t.data + "\""; break;
      case TokenKind::kDoctype: out += "D\"" + t.data + "\""; break;
    }
  }
  return out;
}

// The tokens of `page` fed in chunks of `chunk` bytes (0: whole).
std::vector<Token> Tokens(std::string_view page, size_t chunk) {
  std::vector<Token> tokens;
  Tokenizer tz;
  // Keeps a copy of the token and returns true to ask for more; false would end the tokenizing.
  const TokenSink sink = [&](const Token& t) {
    tokens.push_back(t);
    return true;
  };
  // A chunk longer than the page makes a single Feed of all of it; a step of 0 would never move
  // the loop on.
  if (chunk == 0) chunk = page.size() + 1;
  for (size_t i = 0; i < page.size(); i += chunk) tz.Feed(page.substr(i, chunk), sink);
  // Without this, what the tokenizer still holds at the end would be missing, such as the last "<"
  // of "a<" or the open comment of "<!-- a".
  tz.Finish(sink);
  return tokens;
}

// The href matched in `page`, or nullopt. A Feed that returns true ends the scan there, so the
// rest of the page is not fed; otherwise the answer is taken after Finish.
std::optional<std::string> Scan(std::string_view page, size_t chunk) {
  LinkScanner scanner;
  if (chunk == 0) chunk = page.size() + 1;
  for (size_t i = 0; i < page.size(); i += chunk) {
    if (scanner.Feed(page.substr(i, chunk))) return scanner.match();
  }
  scanner.Finish();
  return scanner.match();
}

constexpr std::string_view kRel = R"(rel="alternate" type="application/kestivon")";

std::string Link(std::string_view attrs) { return "<link " + std::string(attrs) + ">"; }

TEST(LinkScanTest, Table) {
  const std::string rel(kRel);
  // A nullopt href means that no link matched. Tag and attribute names match in either case, while
  // the values of rel and type must match exactly. The last of repeated attributes counts, so
  // rel=other rel=alternate is a match. References are resolved in the result: &#x41;&#66; comes
  // back as AB.
  const struct {
    const char* name;
    std::string page;
    std::optional<std::string> href;
  } cases[] = {
      {"two matches: the first", "<html><head>" + Link(rel + " href=one") + Link(rel + " href=two"), "one"},
      {"empty href: the scan goes on", Link(rel + " href=\"\"") + Link(rel + " href=/x"), "/x"},
      {"in a comment", "<!-- " + Link(rel + " href=c") + " -->", std::nullopt},
      {"in a script", "<script>var s = '" + Link(rel + " href=s") + "';</script>", std::nullopt},
      {"in a script with a comment opener", "<script><!-- " + Link(rel + " href=s") + "</script>",
       std::nullopt},
      {"after a script", "<script>if (a<b) x();</SCRIPT >" + Link(rel + " href=after"), "after"},
      {"in a title", "<title>" + Link(rel + " href=t") + "</title>", std::nullopt},
      {"in a textarea", "<textarea>" + Link(rel + " href=t") + "</textarea>", std::nullopt},
      {"self-closing", "<link " + rel + " href='sc'/>", "sc"},
      {"two hrefs: the last", Link("href=first " + rel + " href=second"), "second"},
      {"rel twice", Link("rel=other rel=alternate type=application/kestivon href=r"), "r"},
      {"capital relation", Link("rel=Alternate type=application/kestivon href=x"), std::nullopt},
      {"relation list", Link("rel=\"alternate x\" type=application/kestivon href=x"), std::nullopt},
      {"type with parameters", Link("rel=alternate type=\"application/kestivon; v=1\" href=x"),
       std::nullopt},
      {"not a link", "<a " + rel + " href=a>", std::nullopt},
      {"upper-case names", "<LINK REL=alternate TYPE=application/kestivon HREF=Up>", "Up"},
      {"references in href", Link(rel + " href=\"https://x/?a=1&amp;b=&#x41;&#66;\""),
       "https://x/?a=1&b=AB"},
      {"&amp= kept in href", Link(rel + " href=\"https://x/?a&amp=1&amp;c\""), "https://x/?a&amp=1&c"},
      {"page ends inside the tag", "<p>" + std::string("<link ") + rel + " href=x", std::nullopt},
      {"page ends inside the value", "<link " + rel + " href=\"x", std::nullopt},
      {"no match at all", "<!doctype html><p>Hello</p>", std::nullopt},
  };
  for (const auto& c : cases) {
    // 0 is the whole page, 1 puts a cut between each two bytes, and 7 cuts within tags:
    // "<script>var" arrives as "<script" and then ">var".
    for (size_t chunk : {0, 1, 7}) {
      EXPECT_EQ(Scan(c.page, chunk), c.href) << c.name << ", chunks of " << chunk;
    }
  }
}

TEST(TokenizerTest, Table) {
  // Characters beyond ASCII are given as UTF-8 bytes. A literal is split after a hex escape when
  // the next character is itself a hex digit, which the escape would swallow, as the 2 after \xA9.
  // In the numeric row, 0, a surrogate and values past U+10FFFF become U+FFFD (EF BF BD), and 0x80
  // becomes the euro sign (E2 82 AC).
  const struct {
    const char* name;
    std::string page;
    std::string tokens;
  } cases[] = {
      {"text and tags", "a<b>c</b>d", R"(T"a"|S:b|T"c"|E:b|T"d")"},
      {"attribute forms", "<p a=1 b='2' c=\"3\" d e = 5>",
       "S:p[a=1][b=2][c=3][d=][e=5]"},
      {"repeated attributes kept", "<p x=1 X=2>", "S:p[x=1][x=2]"},
      {"value case kept", "<P CLASS=MiXed>", "S:p[class=MiXed]"},
      {"self-closing", "<br/><img src=x />", "S/:br|S/:img[src=x]"},
      {"slash in unquoted value", "<a href=/x/>", "S:a[href=/x/]"},
      {"end tag attributes dropped", "</p class=x>", "E:p"},
      {"less-than as text", "a < b <1", R"(T"a < b <1")"},
      {"empty comment <!-->", "<!-->x", R"(C""|T"x")"},
      {"empty comment <!--->", "<!--->x", R"(C""|T"x")"},
      {"comment --!>", "<!-- a --!>x", R"(C" a "|T"x")"},
      {"comment with dashes", "<!-- a - b -- c --->", R"(C" a - b -- c -")"},
      {"doctype", "<!DOCTYPE html>", R"(D"html")"},
      {"bogus comment <!x>", "<!x>", R"(C"x")"},
      {"bogus comment <?x>", "<?xml v?>", R"(C"?xml v?")"},
      {"bogus comment </1>", "</1>", R"(C"1")"},
      {"empty end tag", "a</>b", R"(T"ab")"},
      {"raw text", "<style>a</b></style x>", R"(S:style|T"a</b>"|E:style)"},
      {"raw text end tag needs a delimiter", "<script></scriptx></script/>",
       R"(S:script|T"</scriptx>"|E:script)"},
      {"xmp, iframe, noembed, noframes, noscript",
       "<xmp><a></xmp><iframe><a></iframe><noembed><a></noembed><noframes><a></noframes><noscript><a></noscript>",
       R"(S:xmp|T"<a>"|E:xmp|S:iframe|T"<a>"|E:iframe|S:noembed|T"<a>"|E:noembed|S:noframes|T"<a>"|E:noframes|S:noscript|T"<a>"|E:noscript)"},
      {"title resolves references", "<title>&lt;a&gt;</TITLE>", R"(S:title|T"<a>"|E:title)"},
      {"script does not", "<script>&lt;</script>", R"(S:script|T"&lt;"|E:script)"},
      {"plaintext", "<plaintext></plaintext><a>", R"(S:plaintext|T"</plaintext><a>")"},
      {"named references", "&amp;&lt;&copy;&NotEqualTilde;&fjlig;",
       "T\"&<\xC2\xA9\xE2\x89\x82\xCC\xB8" "fj\""},
      // "notin" needs its ";": the longest name without one is "not".
      {"legacy reference without ;", "&notin &notin; &notit; &copy2",
       "T\"\xC2\xACin \xE2\x88\x89 \xC2\xACit; \xC2\xA9" "2\""},
      {"unknown reference", "&zzz; &#; &#x; &", R"(T"&zzz; &#; &#x; &")"},
      {"numeric replacements", "&#0;&#x80;&#xD800;&#x110000;&#99999999999;&#65",
       "T\"\xEF\xBF\xBD\xE2\x82\xAC\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "A\""},
      {"legacy reference in a value", "<a b=\"&copy2\" c=&copy=x d='&copy'>",
       "S:a[b=&copy2][c=&copy=x][d=\xC2\xA9]"},
      {"line ends", "a\r\nb\rc<p x=\"1\r\n2\">", "T\"a\nb\nc\"|S:p[x=1\n2]"},
      {"ends inside a tag: dropped", "text<a href=x", R"(T"text")"},
      {"ends inside a comment: emitted", "<!-- a", R"(C" a")"},
      {"ends after <", "a<", R"(T"a<")"},
  };
  for (const auto& c : cases) {
    // With chunks of 1, the two bytes of "\r\n" come in separate calls and must still make one
    // line end, and "&not" must wait for the bytes that decide between "not" and "notin;".
    for (size_t chunk : {0, 1, 3}) {
      EXPECT_EQ(Render(Tokens(c.page, chunk)), c.tokens) << c.name << ", chunks of " << chunk;
    }
  }
}

// The tokenizer stops where the sink says, and reads nothing afterwards.
TEST(TokenizerTest, StopsAtTheSinksWord) {
  Tokenizer tz;
  int seen = 0;
  // True for <a>, the first token, and false for <b>, the second, so <c> is not reported and seen
  // stays at 2.
  const TokenSink sink = [&](const Token& t) { return ++seen < 2; };
  EXPECT_FALSE(tz.Feed("<a><b><c>", sink));
  EXPECT_EQ(seen, 2);
  // The stop lasts: further input and Finish return false too and do not call the sink again.
  EXPECT_FALSE(tz.Feed("<d>", sink));
  EXPECT_FALSE(tz.Finish(sink));
  EXPECT_EQ(seen, 2);
}

// Random cuts of mixed pages give the tokens of the whole page.
TEST(TokenizerTest, AnySplitGivesTheSameTokens) {
  // Pieces that change the meaning of what follows: after <script> the rest is raw text up to
  // </script>, and a lone "<" before "text" opens a tag.
  const std::string pieces[] = {"<a href='x&amp;y'>", "text &copy ", "<!-- c -->", "<script>",
                                "</script>", "<title>", "</title>", "&#x41;", "<!DOCTYPE x>",
                                "\r\n", "<?p?>", "</1>", "<p/>", "&notin;", "<", "&", "--!>"};
  // The fixed seed gives the same pages and cuts in each run, so a failure can be repeated.
  std::mt19937 rng(123);
  for (int trial = 0; trial < 300; ++trial) {
    std::string page;
    for (int i = 0; i < 30; ++i) page += pieces[rng() % std::size(pieces)];
    const auto whole = Tokens(page, 0);
    std::vector<Token> cut;
    Tokenizer tz;
    const TokenSink sink = [&](const Token& t) {
      cut.push_back(t);
      return true;
    };
    for (size_t i = 0; i < page.size();) {
      // From 1 to 9 bytes and never 0, so the loop moves on; a cut can fall inside a tag, a
      // reference or a "\r\n".
      const size_t n = 1 + rng() % 9;
      tz.Feed(std::string_view(page).substr(i, n), sink);
      i += n;
    }
    tz.Finish(sink);
    ASSERT_EQ(Render(cut), Render(whole)) << page;
  }
}

}  // namespace
}  // namespace quor::linktag
