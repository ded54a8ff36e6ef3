#pragma once

// The fixture channel of the search's statement tests: 19 messages over three days, and
// the table of searches over it, each with the results it must give. Tests only.
//
// Days: day 1 is [0, 86400000) ms, day 2 the next 86400000 ms, day 3 the one after.
// Storage order is table order; message 19 is older than 5 to 18 but stored last, and 14
// and 15 share a creation time with different parents (15's sorts first).

#include "quorapp/search/full_config.h"
#include "quorlib/util/hex.h"
#include "testing/search/channel_fixture.h"

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace quor::search::testing {

inline constexpr uint64_t kDay = 86400000;

// The user form of an account's id.
inline std::string UserOf(int account) { return util::UserStrFromID(AccountId(account)); }

// The fixture channel is Id(1, 'c') (ChannelFixture::kChannel); account 1 is the local
// account.
inline std::vector<FixtureMessage> FixtureChannelMessages() {
  const std::string me = UserOf(1);
  const std::string other = UserOf(9);
  return {
      {.n = 1, .time = 0, .author = 1, .text = "hello world"},
      {.n = 2, .time = 5000, .author = 2, .text = "hello photo", .files = {"holiday.gif"}},
      {.n = 3, .time = kDay - 1, .author = 2, .text = "red car", .files = {"photo.JPG"}},
      {.n = 4,
       .time = kDay,
       .author = 1,
       .text = "big red car",
       .files = {"Sale 50%_OFF.pdf", "photo.jpg.txt"}},
      {.n = 5, .time = kDay + 1000, .author = 2, .text = "", .files = {"Sale 50xxoff.pdf"}},
      {.n = 6,
       .time = kDay + 2000,
       .author = 3,
       .text = "the car is red",
       .files = {"car red.png", "red car.doc"}},
      {.n = 7, .time = kDay + 3000, .author = 1, .text = "preview only", .files = {"__preview__"}},
      {.n = 8, .time = kDay + 4000, .author = 2, .text = "mention me", .mentions = {me}},
      {.n = 9, .time = kDay + 5000, .author = 1, .text = "mention other", .mentions = {other}},
      {.n = 10,
       .time = 2 * kDay,
       .author = 1,
       .text = "'); drop table message; --",
       .files = {"'); drop table message; --.txt"}},
      {.n = 11, .time = 2 * kDay + 100, .author = 2, .text = "back\\slash", .files = {"a\\b.txt"}},
      {.n = 12,
       .time = 2 * kDay + 200,
       .author = 1,
       .text = "deleted secret",
       .files = {"secret.pdf"},
       .deleted = true},
      {.n = 13, .time = 2 * kDay + 300, .author = 3, .text = "hello again", .files = {"notes.txt"}},
      {.n = 14, .time = 2 * kDay + 5000, .author = 1, .parent = 'z', .text = "twin one"},
      {.n = 15, .time = 2 * kDay + 5000, .author = 2, .parent = 'b', .text = "twin two"},
      {.n = 16,
       .time = 2 * kDay + 6000,
       .author = 2,
       .text = "urgent red",
       .files = {"mention.zip"},
       .mentions = {me}},
      {.n = 17, .time = 2 * kDay + 7000, .author = 1, .category = 2, .text = "red name"},
      {.n = 18, .time = 2 * kDay + 8000, .author = 3, .text = ""},
      {.n = 19, .time = kDay + 500, .author = 1, .text = "late arrival"},
  };
}

// One search over the fixture channel and what it finds, as message numbers in result
// order (a message with two matching attachments is there twice).
struct SearchCase {
  std::string name;
  UrlConfig url;
  std::vector<std::string> users;
  int marker = 0;  // the read marker names this message (0: no marker)
  std::vector<int> messages;
  std::vector<int> attachments;
  std::string log;  // a log line the search writes
};

// Test names and failure messages show the case's name.
inline void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

inline UrlConfig Text(std::string text) {
  UrlConfig u;
  u.text = std::move(text);
  return u;
}

inline std::vector<SearchCase> FixtureSearchCases() {
  const std::vector<int> allMessages = {1, 2, 3, 4, 19, 6, 7, 8, 9, 10, 11, 13, 15, 14, 16};
  const std::vector<int> allAttachments = {2, 3, 4, 4, 5, 6, 6, 10, 11, 13, 16};
  std::vector<SearchCase> cases;
  cases.push_back({"blank text", Text(" \t"), {}, 0, allMessages, allAttachments});
  cases.push_back({"one term", Text("hello"), {}, 0, {1, 2, 13}, {}});
  // Both terms must match; a message whose text and two attachments match is three rows.
  cases.push_back({"two terms", Text("red car"), {}, 0, {3, 4, 6}, {6, 6}});
  cases.push_back({"prefix", Text("ment"), {}, 0, {8, 9}, {16}});
  cases.push_back({"percent and underscore literal", Text("50%_off"), {}, 0, {}, {4}});
  {
    UrlConfig u;
    u.fileTypes = std::set<FileType>{kImage};
    cases.push_back({"file type image", u, {}, 0, allMessages, {2, 3, 6}});
  }
  cases.push_back({"preview never an attachment", Text("__preview__"), {}, 0, {7}, {}});
  {
    UrlConfig u;
    u.mentionsOnly = true;
    cases.push_back({"mentions only", u, {}, 0, {8, 16}, {16}});
  }
  {
    UrlConfig u;
    u.noUnread = true;
    cases.push_back({"read, with a marker", u, {}, 6, {1, 2, 3, 4, 19, 6}, {2, 3, 4, 4, 5, 6, 6}});
    u.noUnread = false;
    u.noRead = true;
    cases.push_back(
        {"unread, with a marker", u, {}, 6, {7, 8, 9, 10, 11, 13, 15, 14, 16}, {10, 11, 13, 16}});
    cases.push_back({"unread, no marker",
                     u,
                     {},
                     0,
                     allMessages,
                     allAttachments,
                     "no hwm-time for channel " + util::HexLower(Id(1, 'c')) + ": "});
  }
  cases.push_back({"two authors, one not decodable",
                   UrlConfig{},
                   {UserOf(2), "not an id!"},
                   0,
                   {2, 3, 8, 11, 15, 16},
                   {2, 3, 5, 11, 16},
                   "ignoring IDFromUserStr:"});
  {
    UrlConfig u;
    u.dateFrom = kDay / 1000;
    u.dateTo = kDay / 1000;
    cases.push_back({"date_from = date_to", u, {}, 0, {4}, {4, 4}});
  }
  {
    UrlConfig u;
    u.dateTo = kDay / 1000 - 1;  // 86399000 ms: message 3 (86399999) is after it
    cases.push_back({"date_to in day 1", u, {}, 0, {1, 2}, {2}});
  }
  {
    // Beyond the millisecond range a date counts as the last one that fits: still a bound
    // in the far future, not a wrapped one.
    UrlConfig u;
    u.dateFrom = 1;
    u.dateTo = std::numeric_limits<uint64_t>::max();
    cases.push_back({"date_to above the clamp",
                     u,
                     {},
                     0,
                     {2, 3, 4, 19, 6, 7, 8, 9, 10, 11, 13, 15, 14, 16},
                     allAttachments});
    u.dateFrom = 9223372036854775ULL + 1;
    u.dateTo = 0;
    cases.push_back({"date_from above the clamp", u, {}, 0, {}, {}});
  }
  // A deleted message keeps its search_attachment row but is no result of either kind.
  cases.push_back({"deleted message", Text("secret"), {}, 0, {}, {}});
  cases.push_back(
      {"statement text as query", Text("'); drop table message; --"), {}, 0, {10}, {10}});
  cases.push_back({"backslash", Text("\\"), {}, 0, {}, {11}});
  return cases;
}

}  // namespace quor::search::testing
