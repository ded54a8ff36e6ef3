// The query text: its terms, the full-text expression and the file-name patterns.

#include "quorapp/search/query_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quor::search {
namespace {

using Terms = std::vector<std::string>;

TEST(QueryText, Split) {
  struct Case {
    std::string text;
    Terms want;
  };
  const Case cases[] = {
      {"she said \"big car\"", {"she", "said", "big car"}},
      {"  red \t\n car  ", {"red", "car"}},
      // An unclosed quote runs to the end; quotes inside a term are removed.
      {"red \"big car  ", {"red", "big car  "}},
      {"a\"b c\"d", {"ab cd"}},
      // Only quotes or blanks: no term.
      {"", {}},
      {" \t ", {}},
      {"\"\" \"\"\"", {}},
      // Unicode white space splits: no-break space, line separator, ideographic space.
      {"a\u00a0b\u2028c\u3000d", {"a", "b", "c", "d"}},
      // ... but not inside quotes, and a word joiner is no space.
      {"\"a\u00a0b\" c\u2060d", {"a\u00a0b", "c\u2060d"}},
      // A byte that is no UTF-8 is kept as part of its term.
      {"x\xff y", {"x\xff", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitQueryText(c.text), c.want) << c.text;
}

TEST(QueryText, FtsAndFilenames) {
  EXPECT_EQ(queryTextForFts("red \"big car\""), "text:\"red\"* text:\"big car\"*");
  EXPECT_EQ(queryTextForFts(" \"\" "), "");
  // A NUL would cut the expression inside its string: it is left out.
  EXPECT_EQ(queryTextForFts(std::string("a\0b", 3)), "text:\"ab\"*");
  EXPECT_EQ(queryTextForFts(std::string("\0", 1)), "");

  struct Case {
    std::string text;
    Terms want;
  };
  const Case cases[] = {
      {"50%_off", {"%50\\%\\_off%"}},
      {"a\\b", {"%a\\\\b%"}},
      {"_", {"%\\_%"}},
      {"sale \"q 1\"", {"%sale%", "%q 1%"}},
      {"  ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(queryTextForFilename(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace quor::search
