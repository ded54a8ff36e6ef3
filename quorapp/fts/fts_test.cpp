#include "quorapp/fts/fts.h"

#include "quorapp/dbutil/sqlite.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quor::fts {
namespace {

struct Case {
  std::string text;
  std::string expression;  // empty: no query at all
};

// Every row is a search text and the one expression it gives (or none).
const std::vector<Case> kCases = {
    {"hello world", "text:hello + world"},
    {" \t  \t ", ""},
    {"", ""},
    {"a   b \n c", "text:a + b + c"},
    {"\r\n\v\f lead and trail \t", "text:lead + and + trail"},
    // Unicode white space splits too: no-break space, line separator, ideographic space.
    {"a\u00a0b\u2028c\u3000d", "text:a + b + c + d"},
    // ... while a zero-width space does not (it is no white space).
    {"a\u200bb", "text:a\u200bb"},
    // The four characters that were always quoted.
    {"c++", "text:\"c++\""},
    {"what?", "text:\"what?\""},
    {"a:b", "text:\"a:b\""},
    {"C:\\x", "text:\"C:\\\\x\""},
    // Prefixes: a bare one, and a trailing asterisk written after the quoted string.
    {"pre*", "text:pre*"},
    {"a+b*", "text:\"a+b\"*"},
    {"a**", "text:\"a*\"*"},
    {"*", "text:\"\"*"},
    {"**", "text:\"*\"*"},
    // Terms the engine would refuse or misread bare are quoted now.
    {"e-mail", "text:\"e-mail\""},
    {"don't", "text:\"don't\""},
    {"3.5", "text:\"3.5\""},
    {"AND", "text:\"AND\""},
    {"OR", "text:\"OR\""},
    {"NOT", "text:\"NOT\""},
    {"AND*", "text:\"AND\"*"},
    {"a*b", "text:\"a*b\""},
    {"say\"hi", "text:\"say\"\"hi\""},
    {"\"", "text:\"\"\"\""},
    {"(x)", "text:\"(x)\""},
    {"^start", "text:\"^start\""},
    {"NEAR(a", "text:\"NEAR(a\""},
    // Bare words keep their expression: lower-case operators, NEAR alone, underscores,
    // digits, letters beyond ASCII.
    {"and or not", "text:and + or + not"},
    {"NEAR", "text:NEAR"},
    {"snake_case 42 naïve Grüße 東京*", "text:snake_case + 42 + naïve + Grüße + 東京*"},
    // Escapes inside a quoted term.
    {"a-\xff", "text:\"a-\\xff\""},
    {"\xe2\x82-x", "text:\"\\xe2\\x82-x\""},
    // A surrogate and an overlong form are no valid UTF-8 either, nor bare.
    {"\xed\xa0\x80-x", "text:\"\\xed\\xa0\\x80-x\""},
    {"\xc0\xafx", "text:\"\\xc0\\xafx\""},
    {"a-\ab", "text:\"a-\\ab\""},
    {"a-\bb", "text:\"a-\\bb\""},
    {"a-\x01", "text:\"a-\\x01\""},
    {"a-\x7f", "text:\"a-\\u007f\""},
    {"a-\u200b", "text:\"a-\\u200b\""},
    {"a-\U000f0000", "text:\"a-\\U000f0000\""},
    {"é-x", "text:\"é-x\""},
    // Several terms, each written on its own.
    {"e-mail from don't", "text:\"e-mail\" + from + \"don't\""},
};

TEST(SearchQueries, ExpressionTable) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const Queries got = SearchQueries(c.text);
    if (c.expression.empty()) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.begin()->first, "fts_message");
    EXPECT_EQ(got.begin()->second, c.expression);
  }
}

std::string ReadSchema() {
  std::ifstream in(std::string(QUOR_SCHEMA_DIR) + "/per_local_account_and_channel.sql");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A channel database in memory with the store's schema, holding a few messages, searched
// the way the store's message search runs an expression.
class ChannelFts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = dbutil::Conn::Open(":memory:");
    ASSERT_TRUE(conn) << conn.error().Text();
    conn_ = std::move(*conn);
    ASSERT_TRUE(conn_->ExecScript(ReadSchema()));
    const std::vector<std::string> texts = {
        "send me an e-mail today",
        "I don't know",
        "version 3.5 released",
        "cats AND dogs",
        "compute a*b here",
        "she did say\"hi to me",
        "apple bob",
        "hello world",
        "world hello",
    };
    int64_t t = 1000;
    for (const auto& text : texts) {
      ASSERT_TRUE(conn_->Exec(
          "insert into vmessage (id, client_creation_time, category, creation_time, text) "
          "values (?, ?, 1, ?, ?)",
          {dbutil::Blob("id-" + text), t, t, dbutil::Text(text)}));
      ++t;
    }
  }

  // The texts of the messages the expression finds, oldest first.
  Result<std::vector<std::string>> Find(const std::string& expression) {
    QUOR_TRY_ASSIGN(auto rows, conn_->Query("select m.text from (select rowid from fts_message "
                                            "where fts_message match ?) s join vmessage m on "
                                            "m.rowid = s.rowid order by m.creation_time asc",
                                            {dbutil::Text(expression)}));
    std::vector<std::string> out;
    for (;;) {
      QUOR_TRY_ASSIGN(bool more, rows.Next());
      if (!more) return out;
      std::string text;
      QUOR_TRY(rows.Scan({dbutil::Dest::Text(&text)}));
      out.push_back(text);
    }
  }

  std::unique_ptr<dbutil::Conn> conn_;
};

TEST_F(ChannelFts, EngineAcceptsEveryExpressionOfTheTable) {
  for (const auto& c : kCases) {
    if (c.expression.empty()) continue;
    SCOPED_TRACE(c.text);
    auto found = Find(SearchQueries(c.text).begin()->second);
    EXPECT_TRUE(found) << found.error().Text();
  }
}

TEST_F(ChannelFts, WordsWithPunctuationFindTheirMessage) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"e-mail", {"send me an e-mail today"}},
      {"don't", {"I don't know"}},
      {"3.5", {"version 3.5 released"}},
      {"AND", {"cats AND dogs"}},
      // One phrase "a b": not the prefix a* next to b, which "apple bob" would match.
      {"a*b", {"compute a*b here"}},
      {"say\"hi", {"she did say\"hi to me"}},
      // The terms form one phrase in their order.
      {"hello world", {"hello world"}},
      {"wor*", {"hello world", "world hello"}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto found = Find(SearchQueries(text).begin()->second);
    ASSERT_TRUE(found) << found.error().Text();
    EXPECT_EQ(*found, want);
  }
}

}  // namespace
}  // namespace quor::fts
