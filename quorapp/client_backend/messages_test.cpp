// A channel's messages: paging, the newest of a category, full-text search, the fields read
// from message bodies, and the search side tables filled when a message is stored.

#include "quorapp/client_backend/message_body_fields.h"
#include "quorapp/dbutil/dbutil.h"
#include "quorlib/quorerr/no_rows.h"
#include "quorlib/util/idtext.h"
#include "testing/store/backend_fixture.h"
#include "testing/store/test_rows.h"

#include <gtest/gtest.h>

#include <set>

namespace quor::client_backend {
namespace {

using namespace testing;

const Bytes kMessagesChannel = Id(1, 'c');

// The tests on this fixture keep their messages in the single channel kMessagesChannel, which is
// why Count takes a table name only.
class MessagesTest : public BackendFixture {
 protected:
  // Rows of a side table of the channel, read through the store.
  int64_t Count(const std::string& table) {
    auto tx = backend_->StartReadTransactionForChannel(backend_->channelSchemaName(kMessagesChannel));
    EXPECT_TRUE(tx);
    // No count can be -1, so a query that fails is not mistaken for an empty table.
    int64_t n = -1;
    // EXPECT_ is used because the ASSERT_ macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_TRUE(
        (*tx)
            ->QueryRow("select count(*) from " + internals().channelTableName(kMessagesChannel, table))
            .Scan({&n}));
    EXPECT_TRUE((*tx)->Close());
    return n;
  }
};

// Message n of the paging tests and its time.
Bytes M(int n) { return Id(n, 'm'); }

// All cases read the same five messages. m2 and m3 share the time 200, and the queries order by
// creation_time alone, so the order of these two is open. That is why times are compared as a
// sequence but ids as a set.
TEST_F(MessagesTest, PagingFilters) {
  // Times: m1 100, m2 200, m3 200, m4 300, m5 400.
  const uint64_t times[] = {0, 100, 200, 200, 300, 400};
  // The 0 at the front of `times` is a filler that lets message n use index n.
  for (int n = 1; n <= 5; ++n) Store(MakeMessage(kMessagesChannel, M(n), times[n]));

  struct Case {
    const char* name;
    MessageFilters filters;
    std::vector<uint64_t> wantTimes;  // in page order
    // Left empty, the ids are not compared. This is needed where the limit cuts between m2 and m3:
    // "from m4 limit 1" may return either, and only its time, 200, is certain.
    std::set<Bytes> wantIds;
  };
  // In "after m1", the messages at or after 100 without m1 have the times 200, 200, 300 and 400;
  // the limit of 2 keeps both messages of time 200, so here the ids are certain. For "unknown
  // anchor" the inner select finds no time, the comparison with NULL holds for no row, and the
  // page is empty without an error.
  const Case cases[] = {
      {"all", {}, {400, 300, 200, 200, 100}, {M(1), M(2), M(3), M(4), M(5)}},
      {"limit", {{"type", "limit"}, {"limit", "2"}}, {400, 300}, {M(5), M(4)}},
      {"limit 0", {{"type", "limit"}, {"limit", "0"}}, {}, {}},
      {"before m4",
       {{"type", "paging-before-id"}, {"before", M(4)}, {"limit", "10"}},
       {200, 200, 100},
       {M(3), M(2), M(1)}},
      // A message with the anchor's time is on the page before it.
      {"before m3",
       {{"type", "paging-before-id"}, {"before", M(3)}, {"limit", "10"}},
       {200, 100},
       {M(2), M(1)}},
      {"before m2",
       {{"type", "paging-before-id"}, {"before", M(2)}, {"limit", "10"}},
       {200, 100},
       {M(3), M(1)}},
      {"from m4 limit 1",
       {{"type", "paging-from-id"}, {"before", M(4)}, {"limit", "1"}},
       {200},
       {}},
      {"from m5", {{"type", "paging-from-id"}, {"before", M(5)}, {"limit", "2"}}, {300, 200}, {}},
      {"after m2",
       {{"type", "paging-after-id"}, {"after", M(2)}, {"limit", "10"}},
       {200, 300, 400},
       {M(3), M(4), M(5)}},
      {"after m1",
       {{"type", "paging-after-id"}, {"after", M(1)}, {"limit", "2"}},
       {200, 200},
       {M(2), M(3)}},
      {"after m5", {{"type", "paging-after-id"}, {"after", M(5)}, {"limit", "2"}}, {}, {}},
      {"limit 0 paging", {{"type", "paging-before-id"}, {"before", M(5)}, {"limit", "0"}}, {}, {}},
      {"unknown anchor",
       {{"type", "paging-before-id"}, {"before", Id(9, 'm')}, {"limit", "5"}},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = backend_->EnumerateMessages(kMessagesChannel, c.filters);
    ASSERT_TRUE(page) << page.error().Text();
    std::vector<uint64_t> gotTimes;
    std::set<Bytes> gotIds;
    for (const auto& m : *page) {
      gotTimes.push_back(m->Creation_time);
      gotIds.insert(m->Id);
      EXPECT_EQ(m->Channel, kMessagesChannel);
    }
    EXPECT_EQ(gotTimes, c.wantTimes);
    if (!c.wantIds.empty()) {
      EXPECT_EQ(gotIds, c.wantIds);
    }
  }
}

// The failures come from two places. EnumerateMessages rejects an unknown type before it runs a
// query, while a limit that is no number is passed on as text and rejected by SQLite. A missing
// limit becomes empty text and fails in the same way as "ten".
TEST_F(MessagesTest, BadFilters) {
  Store(MakeMessage(kMessagesChannel, M(1), 100));
  struct Case {
    MessageFilters filters;
    std::string want;  // the error text, or a part of it
  };
  // The second case has a limit but no type. Its filters are not empty, so it does not mean "all
  // messages", and the error ends after the space because the type it names is empty.
  const Case cases[] = {
      {{{"type", "bogus"}}, "Unknown filter bogus"},
      {{{"limit", "5"}}, "Unknown filter "},
      {{{"type", "paging-before-id"}, {"before", M(1)}}, "datatype mismatch"},  // no limit
      {{{"type", "limit"}, {"limit", "ten"}}, "datatype mismatch"},
  };
  for (const auto& c : cases) {
    auto r = backend_->EnumerateMessages(kMessagesChannel, c.filters);
    ASSERT_FALSE(r) << c.want;
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
    // The filter error is compared whole. For SQLite's error only the telling part is looked for,
    // since other text may surround it.
    if (c.want.starts_with("Unknown")) {
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
}

TEST_F(MessagesTest, LatestMessageOfACategory) {
  auto none = backend_->LatestMessageInChannelForCategory(kMessagesChannel, 1);
  // A channel without messages gives an error, not a null row, so callers have to tell ErrNoRows
  // from other failures.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), quorerr::ErrNoRows);

  Store(MakeMessage(kMessagesChannel, M(1), 100, 1));
  Store(MakeMessage(kMessagesChannel, M(2), 200, 2));
  Store(MakeMessage(kMessagesChannel, M(3), 300, 1));
  for (bool reopened : {false, true}) {
    if (reopened) Open();  // from the database instead of the newest-child cache
    SCOPED_TRACE(reopened);
    EXPECT_EQ(backend_->LatestMessageInChannelForCategory(kMessagesChannel, 1).value()->Id, M(3));
    EXPECT_EQ(backend_->LatestMessageInChannelForCategory(kMessagesChannel, 2).value()->Id, M(2));
    // No message has this category, and the messages of other categories do not stand in for it.
    EXPECT_EQ(backend_->LatestMessageInChannelForCategory(kMessagesChannel, 10001).error(),
              quorerr::ErrNoRows);
  }
  // Category 0 does not narrow the search: none of the messages was stored with it, yet the newest
  // of them all, m3, comes back.
  EXPECT_EQ(backend_->LatestMessageInChannelForCategory(kMessagesChannel, 0).value()->Id, M(3));
}

// Times run against the order of storing: m1 is stored first with time 300, m2 second with 100.
// The result m2, m1 therefore shows sorting by creation time and not by rowid.
TEST_F(MessagesTest, SearchReturnsMatchesOldestFirst) {
  Store(MakeMessage(kMessagesChannel, M(1), 300, 1, "lunch at noon"));
  Store(MakeMessage(kMessagesChannel, M(2), 100, 1, "lunch tomorrow"));
  Store(MakeMessage(kMessagesChannel, M(3), 200, 1, "dinner"));
  auto found = backend_->SearchMessages(kMessagesChannel, "lunch");
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0]->Id, M(2));
  EXPECT_EQ((*found)[1]->Id, M(1));
  EXPECT_EQ((*found)[1]->Text, "lunch at noon");
  EXPECT_EQ(internals().rowCache().Len(), 3u);  // the stored rows only; search results stay out

  // A full-text entry without its message is no hit, and no reason to fail the others.
  InChannelWrite(kMessagesChannel, [&](WriteTx& tx) {
    // No message has rowid 999, so the join in SearchMessages finds no partner for this entry.
    ASSERT_TRUE(tx.Exec("insert into " + internals().channelTableName(kMessagesChannel, "fts_message") +
                        " (rowid, id, text) values (999, x'00', 'lunch orphan')"));
  });
  auto orphan = backend_->SearchMessages(kMessagesChannel, "orphan");
  ASSERT_TRUE(orphan) << orphan.error().Text();
  EXPECT_TRUE(orphan->empty());
  // "lunch" now matches three full-text entries, the orphan among them; the join leaves the two
  // that have a message.
  found = backend_->SearchMessages(kMessagesChannel, "lunch");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->size(), 2u);
}

// A search finds its hits through the full-text index and the messages' rowids: SQLite
// builds no index of its own over the message view for it (it logs when it does).
TEST_F(MessagesTest, SearchBuildsNoAutomaticIndex) {
  // Each text holds its own number as a word, as in "message 137 of many", so a search for 137
  // matches exactly one message.
  for (int i = 1; i <= 200; ++i) {
    InChannelWrite(kMessagesChannel, [&](WriteTx& tx) {
      ASSERT_TRUE(internals().storeRow(
          tx,
          MakeMessage(kMessagesChannel, M(i), 1000 + i, 1, "message " + std::to_string(i) + " of many")));
    });
  }
  // Installed after the messages are stored, so that only what is logged during the search gets
  // counted.
  auto log = dbutil::testing::LogCapture::Install();
  auto found = backend_->SearchMessages(kMessagesChannel, "137");
  // Removed before the checks, because a failing ASSERT_ leaves the test at once and the capture
  // would stay installed.
  dbutil::testing::LogCapture::Uninstall();
  ASSERT_TRUE(found) << found.error().Text();
  // The hit is checked too: a search that found nothing could also log no index.
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0]->Id, M(137));
  EXPECT_EQ(log->Count("automatic index"), 0);
}

// A version-3 body with the given members.
Bytes JSONBody(const std::string& json) { return std::string("\x03", 1) + json; }

// Builds the value of the "Attachments" member, a JSON array in base64. Ids follow the position,
// so the first entry of each list gets Id(0, 'f'). Names are put into the JSON as they are and
// must not need escaping. Digest, MAC and key are left out, which the reader accepts.
std::string AttachmentsMember(const std::vector<std::string>& names) {
  std::string list = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) list += ",";
    list += R"({"Id":")" + util::Base64Std(Id(static_cast<int>(i), 'f')) +
            R"(","Creation_time":5,"Ciphertext_length":9,"FileName":")" + names[i] + "\"}";
  }
  return util::Base64Std(list + "]");
}

TEST(MessageBodyFields, AttachmentsAndMentions) {
  MessageRow m;
  m.Data = JSONBody(R"({"Attachments":")" + AttachmentsMember({"a.txt", "__preview__"}) +
                    R"(","Highlighted":["U1","U2"],"Text":"hi"})");
  auto attachments = GetLabeledAttachmentRows(m);
  ASSERT_TRUE(attachments) << attachments.error().Text();
  ASSERT_EQ(attachments->size(), 2u);
  EXPECT_EQ((*attachments)[0]->FileName, "a.txt");
  EXPECT_EQ((*attachments)[0]->Attachment.Id, Id(0, 'f'));
  EXPECT_EQ((*attachments)[0]->Attachment.Ciphertext_length, 9);
  EXPECT_EQ(GetHighlighted(m).value(), (std::vector<std::string>{"U1", "U2"}));

  // Plain text, empty data, and a JSON body without the members: nothing, no error.
  for (const Bytes& data : {Bytes("\x02hello"), Bytes(), JSONBody(R"({"Text":"x"})")}) {
    m.Data = data;
    EXPECT_TRUE(GetLabeledAttachmentRows(m).value().empty());
    EXPECT_TRUE(GetHighlighted(m).value().empty());
  }

  struct Bad {
    std::string json;
    std::string wantPrefix;
  };
  // Each body fails at a different layer: "@@@" is text but not base64, "{nope" decodes but is not
  // JSON, and 7 is not text, so reading the member already fails.
  const Bad bad[] = {
      {R"({"Attachments":"@@@"})", "base64.StdEncoding.DecodeString failed: "},
      {R"({"Attachments":")" + util::Base64Std("{nope") + "\"}", "json.Unmarshal failed: "},
      {R"({"Attachments":7})", "decoder.Get(&attachmentsOnly) failed: "},
  };
  for (const auto& b : bad) {
    m.Data = JSONBody(b.json);
    auto r = GetLabeledAttachmentRows(m);
    ASSERT_FALSE(r) << b.json;
    EXPECT_TRUE(r.error().Text().starts_with(b.wantPrefix)) << r.error().Text();
  }
  // A single string is not taken as a list of one.
  m.Data = JSONBody(R"({"Highlighted":"U1"})");
  auto r = GetHighlighted(m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("decoder.Get(&highlightedOnly) failed: "))
      << r.error().Text();
  // The length 5 counts the version byte and the four characters after it. Unlike the bodies
  // above, this one is broken as a whole, so the error comes from JSONBody before a member is
  // looked for.
  m.Data = Bytes("\x03{bad", 5);
  EXPECT_TRUE(GetHighlighted(m).error().Text().starts_with("serializer.NewFromData failed: "));
}

// An empty Deletion_token is what marks a message as deleted: IsDeleted turns true when the token
// is cleared, not when it is set.
TEST(MessageRowOps, DeletedAndIntegration) {
  MessageRow m;
  m.Deletion_token = "t";
  EXPECT_FALSE(m.IsDeleted());
  m.Deletion_token.clear();
  EXPECT_TRUE(m.IsDeleted());
  m.Author = IntegrationDummyValue;
  EXPECT_TRUE(m.IsInboundIntegrationMessage());
  m.Author = Id(1, 'a');
  EXPECT_FALSE(m.IsInboundIntegrationMessage());
}

// Five messages leave one row in each side table. Preview images and mentions of other users add
// none, and a body whose attachment list does not decode adds none either.
TEST_F(MessagesTest, StoringFillsTheSearchSideTables) {
  const Bytes me = Id(1, 'a');
  // Stored before the messages, so that the account is known as a local one when their mentions
  // are looked at.
  InWrite([&](WriteTx& tx) { ASSERT_TRUE(backend_->StoreLocalAccount(tx, me)); });
  const std::string myText = util::UserStrFromID(me);

  Store(MakeMessage(
      kMessagesChannel, M(1), 1, 1, "files",
      JSONBody(R"({"Attachments":")" + AttachmentsMember({"a.txt", "__preview__"}) + "\"}")));
  Store(MakeMessage(kMessagesChannel, M(2), 2, 1, "hey",
                    JSONBody(R"({"Highlighted":[")" + myText + R"(","U2",")" + myText + "\"]}")));
  Store(MakeMessage(kMessagesChannel, M(3), 3, 1, "other", JSONBody(R"({"Highlighted":["U2"]})")));
  Store(MakeMessage(kMessagesChannel, M(4), 4, 1, "plain", Bytes("\x02plain")));
  Store(MakeMessage(kMessagesChannel, M(5), 5, 1, "bad", JSONBody(R"({"Attachments":"@@"})")));
  // The row is for a.txt of m1; "__preview__" is not counted.
  EXPECT_EQ(Count("search_attachment"), 1);
  // m2 names the local account twice but gives one row, and U2, named in m2 and m3, gives none.
  EXPECT_EQ(Count("search_mentioned"), 1);
}

}  // namespace
}  // namespace quor::client_backend
