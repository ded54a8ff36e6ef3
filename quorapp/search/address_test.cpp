/*
 * Runs parseSearchUrl over a table of addresses and compares each outcome with either an exact
 * error text or an expected UrlConfig. The table's expectations are built from Both(), With() and
 * Kinds(), so a row spells out only what its query changes. A second test looks at one failing id
 * more closely: the error keeps the decoder's error as its cause, and the failure is logged once.
 * The last test pins the file class table: names, extensions in order, and the match between an
 * entry's position and its type.
 */
#include "quorapp/search/address.h"

#include "quorapp/search/search_error.h"
#include "quorlib/util/idtext.h"
#include "testing/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace quor::search {
namespace {

// Each id has its own fill byte, so a value that lands in the wrong field of the configuration
// shows up as a difference.
const Bytes kChannel(32, '\x11');
const Bytes kOrg(32, '\x22');
const Bytes kPriorityChannel(32, '\x33');
const Bytes kPriorityOrg(32, '\x44');

std::string U(const Bytes& id) { return util::UserStrFromID(id); }

// The configuration of an address without a query: both result kinds, no filter.
UrlConfig Both() {
  UrlConfig c;
  c.resultsMessages = true;
  c.resultsAttachments = true;
  return c;
}

// The configuration is taken by value, so a change touches only this row's copy. Without a second
// argument it starts from Both(), since a query that names no result kind asks for both.
UrlConfig With(std::function<void(UrlConfig&)> change, UrlConfig c = Both()) {
  change(c);
  return c;
}

// Starts from a bare UrlConfig rather than Both(): once resulttype appears in the query, only the
// kinds it names are on. So resulttype=foo, which names no known kind, expects both kinds off.
UrlConfig Kinds(bool messages, bool attachments, bool mentions_only) {
  UrlConfig c;
  c.resultsMessages = messages;
  c.resultsAttachments = attachments;
  c.mentionsOnly = mentions_only;
  return c;
}

// A row is a failure row exactly when its error is not empty. Such rows leave out `want`, which is
// then not compared.
struct Case {
  std::string address;
  std::string error;  // empty: parses to `want`
  UrlConfig want = {};
};

const std::string kBase = "kestivon://search?";

// Some rows only make sense side by side. A malformed escape in the path fails the whole address,
// while in the query it drops just its own pair, so text=%zz&text=second yields "second". In
// dates, "+7" decodes to a blank and 7 and is accepted, while "%2B1" decodes to "+1" and is
// refused, as is "-1". 18446744073709551615 is the largest uint64_t; the next number, and the same
// digits with a 0 appended, must fail rather than wrap around.
std::vector<Case> Cases() {
  return {
      // Scheme, host and the form of the address.
      {"kestivon://search", "", Both()},
      {"KESTIVON://search", "", Both()},
      {"kestivon://search/any/path#frag?text=no", "", Both()},
      {"kestivon://user:pw@search/p?text=x#f", "", With([](auto& c) { c.text = "x"; })},
      {"kestivon://SEARCH", "not a search url"},
      {"kestivon://search:80", "not a search url"},
      {"kestivon:search", "not a search url"},
      {"kestivon:", "not a search url"},
      {"http://search", "not a kestivon url"},
      {"kestivon-x://search", "not a kestivon url"},
      {"search?text=a", "not a kestivon url"},
      {"", "not a kestivon url"},
      {":x", "URL not parsable"},
      {"kestivon://search?text=a\x01", "URL not parsable"},
      {"kestivon://search#\x7f", "URL not parsable"},
      {"kestivon://se arch", "URL not parsable"},
      {"kestivon://search/%zz", "URL not parsable"},
      {"kestivon://search/%4", "URL not parsable"},
      {"kestivon://search?text=a b", "", With([](auto& c) { c.text = "a b"; })},
      // Ids, in the order channel, org, priority_channel, priority_org.
      {kBase + "channel=abc!&org=!!", "Can't parse channel value"},
      {kBase + "channel=&org=", "", Both()},
      {kBase + "channel=" + U(kChannel) + "&org=!!", "Can't parse org value"},
      {kBase + "priority_channel=abc", "Can't parse priority_channel value"},
      {kBase + "priority_org=" + U(kPriorityOrg) + "x", "Can't parse priority_org value"},
      {kBase + "channel=" + U(kChannel) + "&org=" + U(kOrg) + "&priority_channel=" +
           U(kPriorityChannel) + "&priority_org=" + U(kPriorityOrg) + "&channel=!!",
       "", With([](auto& c) {
         // The address ends in a second channel value, "!!", which would not decode. The row still
         // parses, which shows that the first value is used and later ones are not even checked.
         c.channel = kChannel;
         c.org = kOrg;
         c.priorityChannel = kPriorityChannel;
         c.priorityOrg = kPriorityOrg;
       })},
      // Read status: compared exactly, the first value counts.
      {kBase + "readstatus=read", "", With([](auto& c) { c.noUnread = true; })},
      {kBase + "readstatus=unread", "", With([](auto& c) { c.noRead = true; })},
      {kBase + "readstatus=READ", "", Both()},
      {kBase + "readstatus=read&readstatus=unread", "", With([](auto& c) { c.noUnread = true; })},
      // Dates: decimal, leading white space skipped, trailing text ignored.
      {kBase + "date_from=0", "", Both()},
      {kBase + "date_from=12x", "", With([](auto& c) { c.dateFrom = 12; })},
      {kBase + "date_from=%207", "", With([](auto& c) { c.dateFrom = 7; })},
      {kBase + "date_from=+7", "", With([](auto& c) { c.dateFrom = 7; })},  // "+" is a blank
      {kBase + "date_from=010", "", With([](auto& c) { c.dateFrom = 10; })},
      {kBase + "date_from=0x10", "", With([](auto& c) { c.dateFrom = 0; })},
      {kBase + "date_from=-1", "Can't parse date_from"},
      {kBase + "date_from=%2B1", "Can't parse date_from"},
      {kBase + "date_from=x", "Can't parse date_from"},
      {kBase + "date_from=%20", "Can't parse date_from"},
      {kBase + "date_to=18446744073709551615", "",
       With([](auto& c) { c.dateTo = std::numeric_limits<uint64_t>::max(); })},
      {kBase + "date_to=18446744073709551616", "Can't parse date_to"},
      {kBase + "date_to=184467440737095516150", "Can't parse date_to"},
      {kBase + "date_from=5&date_to=x", "Can't parse date_to"},
      // Result kinds.
      {kBase + "resulttype=mention", "", Kinds(true, false, true)},
      {kBase + "resulttype=mention&resulttype=message", "", Kinds(true, false, false)},
      {kBase + "resulttype=message", "", Kinds(true, false, false)},
      {kBase + "resulttype=attachment", "", Kinds(false, true, false)},
      {kBase + "resulttype=attachment&resulttype=mention", "", Kinds(true, true, true)},
      {kBase + "resulttype=", "", Kinds(false, false, false)},
      {kBase + "resulttype", "", Kinds(false, false, false)},
      {kBase + "resulttype=foo", "", Kinds(false, false, false)},
      // File classes: unknown names ignored; none known filters nothing.
      {kBase + "filetype=image&filetype=foo", "",
       With([](auto& c) { c.fileTypes = std::set<FileType>{kImage}; })},
      {kBase + "filetype=foo", "", With([](auto& c) { c.fileTypes = std::set<FileType>{}; })},
      {kBase + "filetype=gif&filetype=zip&filetype=gif", "", With([](auto& c) {
         // The query names gif twice; the set holds it once, next to zip.
         c.fileTypes = std::set<FileType>{kGif, kZip};
       })},
      // Query decoding.
      {kBase + "text=a+b", "", With([](auto& c) { c.text = "a b"; })},
      {kBase + "text=a%2Bb", "", With([](auto& c) { c.text = "a+b"; })},
      {kBase + "text=%zz&text=second", "", With([](auto& c) { c.text = "second"; })},
      {kBase + "te%zzxt=one&text=two", "", With([](auto& c) { c.text = "two"; })},
      {kBase + "channel=%zz", "", Both()},
      {kBase + "text=a;b&&text=c", "", With([](auto& c) { c.text = "a;b"; })},
      {kBase + "text=x=y%26z", "", With([](auto& c) { c.text = "x=y&z"; })},
      {kBase + "text", "", Both()},
  };
}

TEST(ParseSearchUrl, AddressTable) {
  quor::testing::LogCapture log;  // the failures' log lines stay out of the test output
  for (const auto& c : Cases()) {
    // All rows run inside one test, so the address is attached to each failure message to tell
    // them apart.
    SCOPED_TRACE(c.address);
    auto got = parseSearchUrl(c.address);
    if (!c.error.empty()) {
      // An ASSERT ends the whole test, not just this row, so the rows after it are not run. It has
      // to come before the error is read.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
      EXPECT_TRUE(IsSearchError(got.error()));
      continue;
    }
    // Has to hold before the result is dereferenced below; on failure the message shows the
    // parser's error text.
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

// A bad id keeps the decoder's error as the cause of the search error.
TEST(ParseSearchUrl, BadIdKeepsTheDecodersError) {
  // Set up before the parse, because the line checked below is written while parsing.
  quor::testing::LogCapture log(quor::testing::CaptureSink::Form::kBody);
  auto got = parseSearchUrl(kBase + "org=abc!");
  ASSERT_FALSE(got);
  // Checked with ASSERT because the next lines dereference the cause.
  ASSERT_TRUE(got.error().Cause().has_value());
  // The expected text is asked of the decoder itself, with the same bad id, so rewording the
  // decoder's message does not break this test.
  EXPECT_EQ(got.error().Cause()->Text(), util::IDFromUserStr("abc!").error().Text());
  // One failure must log exactly one line; the ASSERT also guards the access to the first line
  // below.
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find(got.error().Cause()->Text()), std::string::npos);
}

TEST(FileClasses, TableOfNamesAndExtensions) {
  // Looks a class up by name and copies its extensions into a vector that can be compared. An
  // unknown name gives an empty vector, which differs from each list expected below, so a missing
  // class fails its check.
  auto extensions_of = [](std::string_view name) {
    for (const auto& fc : fileExtensions()) {
      if (fc.name == name)
        return std::vector<std::string_view>(fc.extensions.begin(), fc.extensions.end());
    }
    return std::vector<std::string_view>{};
  };
  using V = std::vector<std::string_view>;
  // Vectors compare in order, so rearranging the extensions of a class fails here even when the
  // set of them is unchanged.
  EXPECT_EQ(extensions_of("image"), (V{"jpg", "gif", "png", "bmp", "jpeg"}));
  EXPECT_EQ(extensions_of("gif"), (V{"gif"}));
  EXPECT_EQ(extensions_of("pdf"), (V{"pdf"}));
  EXPECT_EQ(extensions_of("spreadsheet"), (V{"xls", "xlsx", "ods"}));
  EXPECT_EQ(extensions_of("wordprocessor"), (V{"doc", "docx", "odt"}));
  EXPECT_EQ(extensions_of("text"), (V{"txt", "doc", "docx", "odt"}));
  EXPECT_EQ(extensions_of("zip"), (V{"zip"}));
  // A class added to the table fails here until it gets its own line above.
  ASSERT_EQ(fileExtensions().size(), 7u);
  for (size_t i = 0; i < fileExtensions().size(); ++i) {
    // The type's number must equal the entry's position: the first entry has type 0, the last type
    // 6. Inserting a class in the middle of the table without renumbering the types breaks this.
    EXPECT_EQ(static_cast<size_t>(fileExtensions()[i].type), i);
  }
}

}  // namespace
}  // namespace quor::search
