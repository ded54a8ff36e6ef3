// Account and organisation preferences over a real account database, with the
// "auto-add-to-channels" value checked against the test Backend.

#include "quorapp/client_backend/preferences/preferences.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "quorlib/events/auto_add_to_channel.h"
#include "quorlib/events/event.h"
#include "quorlib/util/idtext.h"
#include "testing/dbutil/test_support.h"
#include "testing/store/store_fixture.h"
#include "testing/testbackend.h"

namespace quor::client_backend::preferences {
namespace {

// Runs the preference setters and getters through real write and read transactions and compares
// the maps that come back. The fixture builds two organisations in the test backend, with its own
// identity in role "o" in both and a second identity in role "m" in the first, so that events can
// be made that fail for one chosen reason. Invalid values form a parameterised suite: a case
// supplies base32 text, and the shared test body encodes it, stores it beside a normal item and
// looks for the logged cause. The failure tests drop or rebuild tables to make single statements
// fail.
const Bytes kOrg(32, '\x11');
const Bytes kOtherOrg(32, '\x22');
constexpr std::string_view kWarning =
    "warning: SetOrgPreferences: Invalid auto-add-to-channels preference: ";

// Standard base32 with "=" padding.
std::string Base32Padded(BytesView b) {
  // The encoder leaves out the padding, so it is added up to a multiple of 8: 3 bytes give 5
  // characters and get three "=".
  std::string s = util::UserStrFromID(b);
  while (s.size() % 8 != 0) s.push_back('=');
  return s;
}

// The members after the public label are used by the lambdas of the invalid cases, which are not
// members of this class and so cannot reach protected ones.
class PreferencesTest : public client_backend::testing::StoreFixture {
 protected:
  // The manager as the store's StartQueryCloser.
  struct Starter final : dbutil::QueryCloserStarter {
    // Not owned; SetUp points it at the fixture's manager, so the starter must not be used before
    // that.
    transactionManager* m;
    Result<std::unique_ptr<dbutil::QueryCloser>> StartQueryCloser() override {
      return m->StartQueryCloser();
    }
  };

  void SetUp() override {
    // The base class goes first, because the next line takes the address of the manager it
    // provides.
    StoreFixture::SetUp();
    starter_.m = manager_.get();
    b_.AddOrg(kOrg, b_.ServerEvent().Footer.Hash, b_.Own().KeyRingHash());
    b_.AddOrgMember("om-own", kOrg, b_.Own().AccountHash(), "o", 1000);
    b_.AddOrg(kOtherOrg, b_.ServerEvent().Footer.Hash, b_.Own().KeyRingHash());
    b_.AddOrgMember("om-own-2", kOtherOrg, b_.Own().AccountHash(), "o", 1000);
    member_ = std::make_unique<quor::testing::TestIdentity>(b_.NewIdentity("member"));
    // This identity joins kOrg with role "m", so an event it signs has a real member as author but
    // one without the admin's rights.
    b_.AddOrgMember("om-member", kOrg, member_->AccountHash(), "m", 1000);
  }

  // Runs `f` in one write, which is committed whatever `f` returns; gives f's result.
  Result<void> InWrite(const std::function<Result<void>(WriteTx&)>& f) {
    auto w = manager_->StartWriteTransaction();
    EXPECT_TRUE(w);
    if (!w) return Fail(w.error());
    // The result is held until the write is closed, so a test can look at the rows a failed setter
    // left behind.
    auto r = f(**w);
    EXPECT_TRUE((*w)->Close());
    return r;
  }
  Result<void> SetOrg(BytesView org, const PreferenceMap& m) {
    return InWrite([&](WriteTx& t) { return SetOrgPreferences(b_, t, org, m); });
  }
  PreferenceMap Org(BytesView org) {
    auto m = OrgPreferences(starter_, org);
    EXPECT_TRUE(m) << m.error().Text();
    // After a failed read the empty map lets the test go on; the expectation above has already
    // marked it as failed.
    return m.value_or(PreferenceMap{});
  }


 public:
  // The serialized auto-add event of `org` naming one channel, signed by `who`, as the base32
  // text of the preference.
  std::string AutoAddText(BytesView org, const quor::testing::TestIdentity& who,
                          std::function<void(Bytes&)> spoil = nullptr) {
    auto part = std::make_shared<events::EventPartAutoAddToChannel>();
    part->ChannelHashIDs = {Bytes(32, '\x33')};
    events::Event ev(part);
    // The parent is set before the event is finalised, because changing it afterwards would no
    // longer match the hash and signature.
    ev.Header.ParentHash = Bytes(org);
    b_.FinalizeAs(ev, who);
    Bytes serialized = ev.Serialize();
    // Runs on the finished bytes, so a change made here is not covered by the event's hash, while
    // the text built from them is still proper base32.
    if (spoil) spoil(serialized);
    return Base32Padded(serialized);
  }

  quor::testing::TestBackend b_;
  std::unique_ptr<quor::testing::TestIdentity> member_;
  Starter starter_;
};

TEST_F(PreferencesTest, AccountMapsReplaceTheWholeSet) {
  ASSERT_TRUE(InWrite([](WriteTx& t) { return SetAccountPreferences(t, {{"a", "1"}, {"b", "2"}}); }));
  // The second map lacks "a" and changes "b", so this shows both that missing items disappear and
  // that kept ones take the new content.
  ASSERT_TRUE(InWrite([](WriteTx& t) { return SetAccountPreferences(t, {{"b", "3"}}); }));
  auto m = AccountPreferences(starter_);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(*m, (PreferenceMap{{"b", "3"}}));

  // With an empty map the setter runs its delete and no insert.
  ASSERT_TRUE(InWrite([](WriteTx& t) { return SetAccountPreferences(t, {}); }));
  m = AccountPreferences(starter_);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->empty());
}

TEST_F(PreferencesTest, OrgMapsAreReplacedPerOrganisation) {
  ASSERT_TRUE(SetOrg(kOrg, {{"x", "1"}, {"y", "2"}}));
  // Both organisations use the item "x", so the next write to kOrg would show here if its delete
  // were not limited to one organisation.
  ASSERT_TRUE(SetOrg(kOtherOrg, {{"x", "9"}}));
  // The empty content of "z" must come back as an item with empty text, not as a missing item.
  ASSERT_TRUE(SetOrg(kOrg, {{"y", "3"}, {"z", ""}}));
  EXPECT_EQ(Org(kOrg), (PreferenceMap{{"y", "3"}, {"z", ""}}));
  EXPECT_EQ(Org(kOtherOrg), (PreferenceMap{{"x", "9"}}));
  EXPECT_EQ(Org(Bytes(32, '\x44')), PreferenceMap{}) << "an organisation without preferences";
}

TEST_F(PreferencesTest, AValidAutoAddValueIsStoredAsItsBase32Text) {
  const std::string text = AutoAddText(kOrg, b_.Own());
  // The value carries two encodings, base64 around base32. The setter removes the outer one, so
  // the expected content below is the plain base32 text.
  ASSERT_TRUE(SetOrg(kOrg, {{"auto-add-to-channels", util::Base64Std(text)}, {"mute", "1"}}));
  EXPECT_EQ(Org(kOrg), (PreferenceMap{{"auto-add-to-channels", text}, {"mute", "1"}}));
  EXPECT_TRUE(validateAutoAddToChannels(b_, text, kOrg));
}

// The text is a function because building an event needs the fixture's backend and identities,
// which do not exist yet when the suite is instantiated.
struct InvalidCase {
  const char* name;
  // The base32 text handed in (base64-encoded by the test).
  std::function<std::string(PreferencesTest&)> text;
  const char* cause;  // the start of the logged cause
};

class InvalidAutoAddTest : public PreferencesTest,
                           public ::testing::WithParamInterface<InvalidCase> {};

TEST_P(InvalidAutoAddTest, IsLoggedAndLeftOutWhileTheOtherItemsAreStored) {
  // The capture covers just the one call, and it is removed before the assertions so that an early
  // return cannot leave it installed.
  auto log = dbutil::testing::LogCapture::Install();
  const std::string text = GetParam().text(*this);
  auto set = SetOrg(kOrg, {{"auto-add-to-channels", util::Base64Std(text)}, {"mute", "1"}});
  dbutil::testing::LogCapture::Uninstall();
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_EQ(Org(kOrg), (PreferenceMap{{"mute", "1"}}));
  EXPECT_EQ(log->Count(std::string(kWarning) + GetParam().cause), 1)
      << ::testing::PrintToString(log->Lines());
  // The direct call takes the base32 text without the base64 layer, which is the form the setter
  // hands over after decoding.
  EXPECT_FALSE(validateAutoAddToChannels(b_, text, kOrg));
}

// The first three cases parse as events and fail at the parent or in verification; the last three
// fail before there is an event. "not base32!!!!!!" has 16 characters, so it passes the length
// test and is refused by the decoder itself. The unpadded text of "abc" has 5 characters and is
// refused by the length test with offset 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidAutoAddTest,
    ::testing::Values(
        InvalidCase{"AnotherOrganisationAsParent",
                    [](PreferencesTest& t) { return t.AutoAddText(kOtherOrg, t.b_.Own()); },
                    "Wrong ParentHash (2222"},
        InvalidCase{"AuthorIsNoAdmin",
                    [](PreferencesTest& t) { return t.AutoAddText(kOrg, *t.member_); },
                    "Not An Admin"},
        InvalidCase{"ChangedAfterSigning",
                    [](PreferencesTest& t) {
                      return t.AutoAddText(kOrg, t.b_.Own(), [](Bytes& b) {
                        // The channel hash sits well inside the signed parts.
                        auto at = b.find(Bytes(32, '\x33'));
                        // One byte is replaced by another, so the length stays the same and the
                        // event still parses; the damage shows up when the hash is checked.
                        b[at] = '\x34';
                      });
                    },
                    "hash mismatch"},
        InvalidCase{"NotAnEvent", [](PreferencesTest&) { return Base32Padded("not an event"); },
                    "Deserializer paniced"},
        InvalidCase{"NotBase32", [](PreferencesTest&) { return std::string("not base32!!!!!!"); },
                    "illegal base32 data at input byte"},
        InvalidCase{"Base32WithoutPadding",
                    [](PreferencesTest&) { return util::UserStrFromID("abc"); },
                    "illegal base32 data at input byte 0"}),
    [](const ::testing::TestParamInfo<InvalidCase>& info) { return std::string(info.param.name); });

TEST_F(PreferencesTest, AnAutoAddValueThatIsNotBase64FailsTheCallAfterTheOldRowsWent) {
  ASSERT_TRUE(SetOrg(kOrg, {{"old", "1"}}));
  // "auto-add-to-channels" sorts before "z", so the call fails before "z" is inserted. The delete
  // has already run, which is why the map read below is empty and lacks "old" too.
  auto set = SetOrg(kOrg, {{"auto-add-to-channels", "***"}, {"z", "1"}});
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().Text().find("illegal base64 data"), std::string::npos) << set.error().Text();
  EXPECT_EQ(Org(kOrg), PreferenceMap{}) << "the caller's write committed the deletion";
}

TEST_F(PreferencesTest, OrgStatementFailuresCarryTheirContext) {
  ASSERT_TRUE(InWrite([](WriteTx& t) -> Result<void> {
    // Without the table the setter already fails at its first statement, the delete, so the
    // clearing error is the one expected.
    QUOR_TRY(t.Exec("drop table org_preferences"));
    return Ok();
  }));
  auto org = SetOrg(kOrg, {{"x", "1"}});
  ASSERT_FALSE(org);
  EXPECT_EQ(org.error().Text(), "Error clearing preferences for org " + util::HexLower(kOrg) +
                                    ": no such table: org_preferences");
  // The getter adds no context of its own, so the test looks for the database's message alone.
  auto read = OrgPreferences(starter_, kOrg);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().Text().find("no such table"), std::string::npos);
}

TEST_F(PreferencesTest, AFailedInsertNamesItemAndContent) {
  ASSERT_TRUE(InWrite([](WriteTx& t) -> Result<void> {
    QUOR_TRY(t.Exec("drop table account_preferences"));
    // The check constraint refuses the item "bad" and accepts others, which makes one chosen
    // insert fail after a successful delete.
    QUOR_TRY(t.Exec("create table account_preferences (item text not null check (item <> 'bad'), "
                    "content text)"));
    return Ok();
  }));
  // "a" sorts before "bad", so its row is in place when the second insert fails.
  auto set = InWrite([](WriteTx& t) { return SetAccountPreferences(t, {{"a", "1"}, {"bad", "2"}}); });
  ASSERT_FALSE(set);
  // A search from position 0 that must return 0 is a prefix test; the database's own wording after
  // the last separator is left open.
  EXPECT_EQ(set.error().Text().rfind("Error inserting new preference value: bad -> 2 :: ", 0), 0u)
      << set.error().Text();
  auto m = AccountPreferences(starter_);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (PreferenceMap{{"a", "1"}})) << "rows inserted before the failure stay";

  ASSERT_TRUE(InWrite([](WriteTx& t) -> Result<void> {
    QUOR_TRY(t.Exec("drop table account_preferences"));
    return Ok();
  }));
  // Even an empty map needs the table, because the delete runs first.
  set = InWrite([](WriteTx& t) { return SetAccountPreferences(t, {}); });
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Text(),
            "Error clearing preferences for account: no such table: account_preferences");
}

}  // namespace
}  // namespace quor::client_backend::preferences
