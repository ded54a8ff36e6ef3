// The account and device creation methods and the own-account methods against a scripted
// application object, through the endpoint: the operation each calls, its arguments, the
// reply, the error, and the session's notification queue binding.

#include "quorappglue/glue/account_methods.h"
#include "quorappglue/glue/own_account_methods.h"

#include "testing/app/scripted_session.h"

#include <functional>
#include <stop_token>
#include <thread>

namespace quor::glue {
namespace {

using namespace testfixture;
using quorapp::CreatedDMAccount;
using quorapp::NotifyChan;

// Every call makes a separate shared queue, so comparing two NotifyChan pointers tells which queue
// a session is bound to. QueueBinding relies on that.
NotifyChan NewQueue() { return std::make_shared<NotificationQueue>(16); }

// The fields every creation method shares, in the front end's spelling.
nlohmann::json Creation(nlohmann::json extra) {
  nlohmann::json p = {{"Username", "alice"}, {"ServerURI", "srv.example"}, {"DeviceName", "laptop"},
                      {"Platform", "linux"}, {"OSRelease", "6.1"}, {"NotifyToken", "tok"}};
  // A key in `extra` replaces the shared one of the same name: passing an empty "Username" removes
  // "alice" from the request. SessionID is not among the shared fields, so each caller adds it,
  // either through `extra` or afterwards.
  p.update(extra);
  return p;
}

// Fixture for tests that send a method by name through Call and compare its reply. The base
// supplies the scripted application object app_, the registry_ of sessions, and a session with id
// 1 that the tests use without opening it. Bound adds a view of the one effect a reply does not
// show, namely which queue the registry holds for a session.
class AccountMethodsTest : public ScriptedSession {
 protected:
  // The session's queue now, without waiting; null when none is bound.
  NotifyChan Bound(int64_t session) {
    // WaitNotifier blocks until a queue is bound, so it is given a token whose stop was requested
    // beforehand: with a queue bound it hands that over, and without one it gives up at once. The
    // session must exist, because the result of Find is dereferenced unchecked.
    std::stop_source stopped;
    stopped.request_stop();
    auto q = registry_.WaitNotifier(*registry_.Find(session), stopped.get_token());
    return q ? *q : nullptr;
  }
};

// `script(app, args, fail)` scripts the operation to note its arguments in `args` and to
// fail with kBroken when `fail`.
using Script = std::function<void(FakeQuorApp&, std::string& args, bool fail)>;

// How a method's reply must look once its script is told to fail: the operation's own error text,
// that text behind a prefix, or no error because the script has no failure to give.
enum class OnFailure { kPassedOn, kWrapped, kCannotFail };

// Runs each case three ways: a successful call checked for reply, arguments and operations, a call
// with the operation scripted to fail, and calls with session ids that must be refused before the
// application object is reached. A new method is covered by adding a row. A script must use `fail`
// unless its row says kCannotFail, or the second run gets no error.
TEST_F(AccountMethodsTest, EachMethodCallsItsOperationAndAnswersItsForm) {
  // The raw 20 bytes are what the operation takes and returns, while the text form is what the
  // front end sends and receives. The two rendezvous rows check one direction each.
  const Bytes rendezvous(20, 'r');
  const std::string rendezvous64 = util::Str64FromID(rendezvous);
  // The four time fields hold different values, so that two of them swapped in the reply would
  // show. The creation time does not fit in 32 bits, so a narrowed number would show as well.
  apptypes::DeviceListPubData laptop{.DeviceID = Id('d'), .ServerCreationTime = 1700000000123,
                                     .ServerDeletionTime = 0, .DeviceName = "laptop",
                                     .DeviceAuthPubKey = Id('k'), .DeauthorizedTime = 5,
                                     .ReauthorizedTime = 6, .Platform = "linux",
                                     .OSRelease = "6.1", .NotifyToken = "tok", .Status = "ok"};
  // The second device differs in id, name and deletion time, which proves that the list is
  // converted entry by entry and in order. The remaining fields stay equal to the laptop's.
  apptypes::DeviceListPubData phone = laptop;
  phone.DeviceID = Id('e');
  phone.DeviceName = "phone";
  phone.ServerDeletionTime = 1700000009999;
  struct Case {
    const char* method;
    nlohmann::json params;
    Script script;
    std::vector<std::string> operations;  // called by one call, in order
    std::string args;                     // as noted by the operation
    // Compared as JSON, so the "null" of many rows is a string of four letters and not the JSON
    // null. SetAccountPreferences is the row that expects a real null, written as nullptr.
    nlohmann::json result;
    OnFailure on_failure = OnFailure::kPassedOn;
  };
  // The scripts that capture by reference use `rendezvous`, `laptop` and `phone` above, so those
  // must be declared before the table and outlive the loop over it.
  const Case cases[] = {
      {"CreateAccount",
       Creation({{"PhoneNumber", "555"}, {"TotpVerifier", "t\u00f6tp"}, {"Password", "pw"},
                 {"EmailConfirmCode", "code"}}),
       [](FakeQuorApp& a, std::string& args, bool fail) {
         // `args` is captured by reference, as it names the string of the running loop pass, but
         // `fail` by copy, since that parameter is gone by the time the operation is called.
         a.onCreateLocalAccount = [&args, fail](const apptypes::AccountIdentifier& id, const std::string& phone,
                                                const Bytes& totp, const std::string& dev,
                                                const util::SecretBytes& pw, const std::string& plat,
                                                const std::string& os, const std::string& tok,
                                                const std::string& code) {
           args = Ident(id) + "|" + phone + "|" + totp + "|" + dev + "|" + Secret(pw) + "|" + plat + "|" +
                  os + "|" + tok + "|" + code;
           return Or(fail, NewQueue());
         }; },
       {"CreateLocalAccount"}, "alice@@srv.example|555|t\xc3\xb6tp|laptop|pw|linux|6.1|tok|code", "null"},
      {"CreateDMAccount",
       Creation({{"PhoneNumber", "555"}, {"TotpVerifier", "totp"}, {"Password", "pw"}, {"DMK", Text('m')}}),
       [](FakeQuorApp& a, std::string& args, bool fail) {
         // The return type is spelled out because the two return statements have different types.
         // "DMK" is sent as Text('m') and noted as Id('m'), so this row also checks that the key
         // is decoded before the operation sees it.
         a.onCreateLocalDMAccount = [&args, fail](const apptypes::AccountIdentifier& id, const std::string& phone,
                                                  const Bytes& totp, const std::string& dev,
                                                  const util::SecretBytes& pw, const std::string& plat,
                                                  const std::string& os, const std::string& tok,
                                                  const util::SecretBytes& dmk) -> Result<CreatedDMAccount> {
           args = Ident(id) + "|" + phone + "|" + totp + "|" + dev + "|" + Secret(pw) + "|" + plat + "|" +
                  os + "|" + tok + "|" + Secret(dmk);
           if (fail) return Fail(kBroken);
           // The user name and password equal those of the request, so this row alone cannot tell
           // an echo from the operation's answer; DirectoryManagementKeyAndAccountData uses
           // different ones. The organisation id is given as raw bytes and expected as text.
           return CreatedDMAccount{NewQueue(), {"alice", util::SecretBytes(Bytes("pw")), Id('o')}};
         }; },
       {"CreateLocalDMAccount"}, "alice@@srv.example|555|totp|laptop|pw|linux|6.1|tok|" + Id('m'),
       {{"username", "alice"}, {"password", "pw"}, {"orgId", Text('o')}}},
      {"CreateDevice", Creation({{"Password", "pw"}}),
       [](FakeQuorApp& a, std::string& args, bool fail) {
         a.onCreateLocalDevice = [&args, fail](const apptypes::AccountIdentifier& id, const std::string& dev,
                                               const util::SecretBytes& pw, const std::string& plat,
                                               const std::string& os, const std::string& tok) {
           args = Ident(id) + "|" + dev + "|" + Secret(pw) + "|" + plat + "|" + os + "|" + tok;
           return Or(fail, NewQueue());
         }; },
       {"CreateLocalDevice"}, "alice@@srv.example|laptop|pw|linux|6.1|tok", "null"},
      {"CreateLDAPDevice", Creation({{"LDAPPassword", "ldap-pw"}}),
       [](FakeQuorApp& a, std::string& args, bool fail) {
         // The password must come from "LDAPPassword", not "Password". The value "ldap-pw" differs
         // from the "pw" of the other rows to make the source plain.
         a.onCreateLDAPDevice = [&args, fail](const apptypes::AccountIdentifier& id, const std::string& dev,
                                              const util::SecretBytes& pw, const std::string& plat,
                                              const std::string& os, const std::string& tok) {
           args = Ident(id) + "|" + dev + "|" + Secret(pw) + "|" + plat + "|" + os + "|" + tok;
           return Or(fail, NewQueue());
         }; },
       {"CreateLDAPDevice"}, "alice@@srv.example|laptop|ldap-pw|linux|6.1|tok", "null"},
      {"CreateDeviceFromD2D",
       {{"RendezvousID", rendezvous64}, {"DeviceName", "laptop"}, {"Password", "never used"},
        {"Platform", "linux"}, {"OSRelease", "6.1"}, {"NotifyToken", "tok"}},
       [](FakeQuorApp& a, std::string& args, bool fail) {
         // The request carries a password, but this operation has no parameter for one, so nothing
         // of it may appear in `args`. The id is noted as the 20 raw bytes decoded from the text
         // sent.
         a.onCreateDeviceFromRendezvous = [&args, fail](const Bytes& id, const std::string& dev,
                                                        const std::string& plat, const std::string& os,
                                                        const std::string& tok) {
           args = id + "|" + dev + "|" + plat + "|" + os + "|" + tok;
           return Or(fail, NewQueue());
         }; },
       {"CreateDeviceFromRendezvous"}, rendezvous + "|laptop|linux|6.1|tok", "null"},
      {"StartUp", {{"Username", "alice"}, {"ServerURI", "srv.example"}},
       [](FakeQuorApp& a, std::string& args, bool fail) {
         a.onStartUp = [&args, fail](const apptypes::AccountIdentifier& id) {
           args = Ident(id);
           return Or(fail, NewQueue());
         }; },
       {"StartUp"}, "alice@@srv.example", "null"},
      {"StartD2DRendezvous", {},
       [&](FakeQuorApp& a, std::string&, bool fail) {
         // `rendezvous` is captured by reference and lives as long as the table. `fail` is copied
         // because it ends with the script call.
         a.onStartD2DRendezvous = [&, fail] { return Or(fail, rendezvous); }; },
       {"StartD2DRendezvous"}, "", rendezvous64},
      {"ProvisionNewDevice", {},
       [](FakeQuorApp& a, std::string&, bool fail) { a.onProvisionNewDevice = [fail] { return OrVoid(fail); }; },
       {"ProvisionNewDevice"}, "", "null"},
      {"CancelRendezvous", {}, [](FakeQuorApp&, std::string&, bool) {}, {"CancelRendezvous"}, "", "null",
       OnFailure::kCannotFail},
      {"AccountId", {}, [](FakeQuorApp& a, std::string&, bool) { a.onAccountPubID = [] { return Id('a'); }; },
       {"AccountPubID"}, "", Text('a'), OnFailure::kCannotFail},
      {"DeviceId", {}, [](FakeQuorApp& a, std::string&, bool) { a.onDevicePubID = [] { return Id('d'); }; },
       {"DevicePubID"}, "", Text('d'), OnFailure::kCannotFail},
      {"Identifier", {},
       [](FakeQuorApp& a, std::string&, bool) {
         // Just the name and the server are filled in, and the reply is still expected to carry an
         // "id" field, holding an empty text.
         a.onIdentifier = [] { return apptypes::AccountIdentifier{"alice", "srv.example"}; }; },
       {"Identifier"}, "", {{"username", "alice"}, {"serverURI", "srv.example"}, {"id", ""}},
       OnFailure::kCannotFail},
      {"GetDevices", {},
       [&](FakeQuorApp& a, std::string&, bool fail) {
         // The account id is not part of the device data, so the method asks for it separately and
         // repeats it in each entry. The operations list fixes the order: AccountPubID first, then
         // GetDevices.
         a.onAccountPubID = [] { return Id('a'); };
         a.onGetDevices = [&, fail] { return Or(fail, std::vector{laptop, phone}); }; },
       {"AccountPubID", "GetDevices"}, "",
       {{{"id", Text('d')}, {"accountId", Text('a')}, {"creationTime", 1700000000123}, {"deletionTime", 0},
         {"name", "laptop"}, {"authPubKey", Text('k')}, {"deauthorizedTime", 5}, {"reauthorizedTime", 6},
         {"platform", "linux"}, {"osRelease", "6.1"}, {"notifyToken", "tok"}, {"status", "ok"}},
        {{"id", Text('e')}, {"accountId", Text('a')}, {"creationTime", 1700000000123},
         {"deletionTime", 1700000009999}, {"name", "phone"}, {"authPubKey", Text('k')},
         {"deauthorizedTime", 5}, {"reauthorizedTime", 6}, {"platform", "linux"}, {"osRelease", "6.1"},
         {"notifyToken", "tok"}, {"status", "ok"}}}},
      {"AccountPreferences", {},
       [](FakeQuorApp& a, std::string&, bool fail) {
         // The entry "zz" has an empty value and must still appear in the reply, since a
         // preference set to an empty text is not the same as one that is not set.
         a.onAccountPreferences = [fail] { return Or(fail, StringMap{{"theme", "dark"}, {"zz", ""}}); }; },
       {"AccountPreferences"}, "", {{"theme", "dark"}, {"zz", ""}}},
      {"Pause", {}, [](FakeQuorApp&, std::string&, bool) {}, {"Pause"}, "", "null", OnFailure::kCannotFail},
      {"Resume", {}, [](FakeQuorApp&, std::string&, bool) {}, {"Resume"}, "", "null", OnFailure::kCannotFail},
      {"Ping", {}, [](FakeQuorApp& a, std::string&, bool fail) { a.onPing = [fail] { return OrVoid(fail); }; },
       {"Ping"}, "", "null"},
      {"ChangePassword", {{"NewPassword", "new-pw"}},
       [](FakeQuorApp& a, std::string& args, bool fail) {
         a.onChangePassword = [&args, fail](const util::SecretBytes& pw) {
           args = Secret(pw);
           return OrVoid(fail);
         }; },
       {"ChangePassword"}, "new-pw", "null"},
      {"ChangeUsername", {{"Username", "alice2"}, {"Password", "pw"}, {"EmailConfirmCode", "code"}},
       [](FakeQuorApp& a, std::string& args, bool fail) {
         a.onChangeUsername = [&args, fail](const std::string& name, const util::SecretBytes& pw,
                                            const std::string& code) {
           args = name + "|" + Secret(pw) + "|" + code;
           return OrVoid(fail);
         }; },
       {"ChangeUsername"}, "alice2|pw|code", "null"},
      {"ConfirmEmail", {{"Username", "alice@example.org"}, {"ServerURI", "srv.example"}},
       [](FakeQuorApp& a, std::string& args, bool fail) {
         // The user name contains an '@' itself. Ident separates name and server with "@@", so the
         // expected text still shows where one ends and the other begins.
         a.onConfirmEmail = [&args, fail](const apptypes::AccountIdentifier& id) {
           args = Ident(id);
           return OrVoid(fail);
         }; },
       {"ConfirmEmail"}, "alice@example.org@@srv.example", "null", OnFailure::kWrapped},
      {"SetDeviceAuthorized", {{"DeviceID", Text('d')}, {"Authorized", true}},
       [](FakeQuorApp& a, std::string& args, bool fail) {
         a.onSetDeviceAuthorized = [&args, fail](const Bytes& id, bool authorized) {
           args = id + "|" + (authorized ? "true" : "false");
           return OrVoid(fail);
         }; },
       {"SetDeviceAuthorized"}, Id('d') + "|true", "null"},
      {"SetDeviceName", {{"Name", "desk"}},
       [](FakeQuorApp& a, std::string& args, bool fail) {
         a.onSetDeviceName = [&args, fail](const std::string& name) {
           args = name;
           return OrVoid(fail);
         }; },
       {"SetDeviceName"}, "desk", "null"},
      {"SetDeviceNotifyToken", {{"Token", "push-1"}},
       [](FakeQuorApp& a, std::string& args, bool fail) {
         a.onSetDeviceNotifyToken = [&args, fail](const std::string& token) {
           args = token;
           return OrVoid(fail);
         }; },
       {"SetDeviceNotifyToken"}, "push-1", "null"},
      {"GetProfile", {{"Item", "avatar"}},
       [](FakeQuorApp& a, std::string& args, bool fail) {
         a.onGetProfile = [&args, fail](const std::string& item) {
           args = item;
           // The byte ff is not valid UTF-8 and cannot stand in a JSON text. The reply has the
           // replacement character, bytes ef bf bd, in its place, so five bytes of content become
           // seven: "pic", the three bytes, and "!".
           return Or<Bytes>(fail, "pic\xff!");
         }; },
       {"GetProfile"}, "avatar", "pic\xef\xbf\xbd!"},
      {"GetUserProfile", {{"AccountID", Text('b')}, {"Item", "avatar"}},
       [](FakeQuorApp& a, std::string& args, bool fail) {
         // The account arrives decoded, as Id('b'), while the item name is passed on as sent.
         a.onGetUserProfile = [&args, fail](const Bytes& account, const std::string& item) {
           args = account + "|" + item;
           return Or<Bytes>(fail, "bob's");
         }; },
       {"GetUserProfile"}, Id('b') + "|avatar", "bob's"},
      {"SetProfile", {{"Item", "status"}, {"Content", "h\u00e9llo"}},
       [](FakeQuorApp& a, std::string& args, bool fail) {
         a.onSetProfile = [&args, fail](const std::string& item, const Bytes& content) {
           args = item + "|" + content;
           return OrVoid(fail);
         }; },
       {"SetProfile"}, "status|h\xc3\xa9llo", "null"},
      {"SetAccountPreferences", {{"Preferences", {{"theme", "dark"}}}, {"ClearPreferences", {"zz", "yy"}}},
       [](FakeQuorApp& a, std::string& args, bool fail) {
         a.onSetAccountPreferences = [&args, fail](const StringMap& set,
                                                  const std::optional<std::vector<std::string>>& clear) {
           // These lines append to `args`, where the other scripts assign, so `args` must be empty
           // before the call. The clear list keeps its order, "zz" before "yy", and is not sorted.
           // Here no list and an empty list look the same;
           // SetAccountPreferencesTellsNoListFromAnEmptyOne tells them apart.
           for (const auto& [k, v] : set) args += k + "=" + v + ";";
           for (const auto& k : clear.value_or(std::vector<std::string>{})) args += "-" + k + ";";
           return OrVoid(fail);
         }; },
       {"SetAccountPreferences"}, "theme=dark;-zz;-yy;", nullptr},
      {"IsMutedByPreferences", {{"OrgID", Text('o')}, {"ChannelID", Text('c')}, {"SenderID", Text('s')}},
       [](FakeQuorApp& a, std::string& args, bool fail) {
         // Three ids made from different letters, so that organisation, channel and sender cannot
         // trade places unnoticed.
         a.onIsMutedByPreferences = [&args, fail](const Bytes& o, const Bytes& c, const Bytes& s) {
           args = o + "|" + c + "|" + s;
           return Or(fail, true);
         }; },
       {"IsMutedByPreferences"}, Id('o') + "|" + Id('c') + "|" + Id('s'), true},
      {"SetAccountLock", {{"Username", "alice"}, {"ServerURI", "srv.example"}, {"LockType", 2}},
       [](FakeQuorApp& a, std::string& args, bool fail) {
         a.onSetAccountLock = [&args, fail](const apptypes::AccountIdentifier& id, int64_t lock) {
           args = Ident(id) + "|" + std::to_string(lock);
           return OrVoid(fail);
         }; },
       {"SetAccountLock"}, "alice@@srv.example|2", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // Rows written with {} hold a JSON null, which becomes an empty object here. The copy also
    // lets the session id change below while the row stays const.
    nlohmann::json params = c.params.is_null() ? nlohmann::json::object() : c.params;
    params["SessionID"] = 1;
    std::string args;
    c.script(*app_, args, false);
    // The call log grows across all rows, so the row's own calls are those after this position.
    size_t before = app_->Calls().size();
    Reply r = Call(c.method, params);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(args, c.args);
    std::vector<std::string> calls = app_->Calls();
    // The whole tail of the log is compared, so an extra operation fails the row just as a missing
    // or misplaced one does.
    EXPECT_EQ(std::vector<std::string>(calls.begin() + before, calls.end()), c.operations);

    args.clear();
    // Scripting again replaces the callback with one that fails, while the request stays the same.
    // The arguments are not compared a second time.
    c.script(*app_, args, true);
    r = Call(c.method, params);
    switch (c.on_failure) {
      case OnFailure::kPassedOn:
        EXPECT_EQ(r.error, "Operation failed: broken");
        EXPECT_EQ(r.result, "");
        break;
      case OnFailure::kWrapped:
        EXPECT_EQ(r.error, "Error confirming email: Operation failed: broken");
        EXPECT_EQ(r.result, "");
        break;
      // The script ignored `fail`, so this is a second successful call. Its result was already
      // checked above.
      case OnFailure::kCannotFail:
        EXPECT_EQ(r.error, "");
        break;
    }

    // The failing run added to the log too, so the position is taken again. With the old one the
    // check after the refused calls would count that run.
    before = app_->Calls().size();
    // Zero and negative ids are refused alike, and the message names 0 in both cases, also for -5.
    for (int64_t bad : {0, -5}) {
      params["SessionID"] = bad;
      EXPECT_EQ(Call(c.method, params).error, "Invalid session: 0");
    }
    // A positive id that no session here has passes the range check but is not found, which gives
    // a different error.
    params["SessionID"] = 9;
    EXPECT_EQ(Call(c.method, params).error, "Unknown session");
    // None of the three refused calls may reach the application object, so the log must have kept
    // its length.
    EXPECT_EQ(app_->Calls().size(), before);
  }
}

// The identity getters without an open account (or a store that cannot give the value)
// answer empty texts; "GetDevices" of an empty list answers [].
TEST_F(AccountMethodsTest, EmptyAnswers) {
  // This test scripts none of the three identity operations, so the replies show what the methods
  // make of empty values: empty texts and no error.
  EXPECT_EQ(Call("AccountId", {{"SessionID", 1}}).result, "");
  EXPECT_EQ(Call("DeviceId", {{"SessionID", 1}}).result, "");
  EXPECT_EQ(Call("Identifier", {{"SessionID", 1}}).result,
            nlohmann::json({{"username", ""}, {"serverURI", ""}, {"id", ""}}));
  // A default-made Result is a success holding an empty list. The reply must then be [] and not
  // null, so that the front end can always walk through it; the empty preferences below must
  // likewise answer {}.
  app_->onGetDevices = [] { return Result<std::vector<apptypes::DeviceListPubData>>(); };
  Reply devices = Call("GetDevices", {{"SessionID", 1}});
  EXPECT_EQ(devices.error, "");
  EXPECT_EQ(devices.result, nlohmann::json::array());
  app_->onAccountPreferences = [] { return Result<StringMap>(); };
  EXPECT_EQ(Call("AccountPreferences", {{"SessionID", 1}}).result, nlohmann::json::object());
}

// Fields the table shows with one value only: both values of `Authorized`, and an id text
// that is not base32, which still reaches the operation as the conversion leaves it.
TEST_F(AccountMethodsTest, FlagsAndMalformedIdsReachTheOperation) {
  std::vector<bool> authorized;
  app_->onSetDeviceAuthorized = [&authorized](const Bytes&, bool a) -> Result<void> {
    authorized.push_back(a);
    return {};
  };
  // Both values go through one callback, and their order is compared afterwards, so a flag that is
  // dropped, fixed or inverted would show.
  for (bool a : {false, true}) {
    EXPECT_EQ(Call("SetDeviceAuthorized", {{"SessionID", 1}, {"DeviceID", Text('d')}, {"Authorized", a}}).error, "");
  }
  EXPECT_EQ(authorized, (std::vector<bool>{false, true}));

  std::vector<Bytes> orgs;
  app_->onIsMutedByPreferences = [&orgs](const Bytes& o, const Bytes&, const Bytes&) -> Result<bool> {
    orgs.push_back(o);
    return false;
  };
  Reply muted = Call("IsMutedByPreferences",
                     {{"SessionID", 1}, {"OrgID", "not base32!"}, {"ChannelID", Text('c')}, {"SenderID", Text('s')}});
  EXPECT_EQ(muted.error, "");
  EXPECT_EQ(muted.result, false);
  // Stops the test if the operation was not called exactly once, since the next lines read the
  // first element.
  ASSERT_EQ(orgs.size(), 1u);
  // The expected value is taken from idFromStr itself, so the test ties the method to that
  // conversion without fixing what it makes of bad text. The line below makes sure the result is
  // not simply the id used in the table.
  EXPECT_EQ(orgs[0], idFromStr("not base32!"));
  EXPECT_NE(orgs[0], Id('o'));
}

// "ClearPreferences" absent or null reaches the operation as no list (sent to the server as
// null), an empty array as an empty list (sent as []).
TEST_F(AccountMethodsTest, SetAccountPreferencesTellsNoListFromAnEmptyOne) {
  // Stores the optional itself, because flattening it with value_or would lose the difference
  // under test.
  std::vector<std::optional<std::vector<std::string>>> got;
  app_->onSetAccountPreferences = [&got](const StringMap&,
                                         const std::optional<std::vector<std::string>>& clear) {
    got.push_back(clear);
    return Result<void>();
  };
  const nlohmann::json prefs = {{"theme", "dark"}};
  // Four forms of the request: key absent, null, empty array, and a filled array under a
  // lower-case key. The last shows that field names are matched without regard to case, as "zz" is
  // expected to arrive.
  const nlohmann::json params[] = {
      {{"SessionID", 1}, {"Preferences", prefs}},
      {{"SessionID", 1}, {"Preferences", prefs}, {"ClearPreferences", nullptr}},
      {{"SessionID", 1}, {"Preferences", prefs}, {"ClearPreferences", nlohmann::json::array()}},
      {{"SessionID", 1}, {"Preferences", prefs}, {"clearpreferences", {"zz"}}},
  };
  for (const auto& p : params) EXPECT_EQ(Call("SetAccountPreferences", p).error, "") << p;
  using List = std::optional<std::vector<std::string>>;
  EXPECT_EQ(got, (std::vector<List>{std::nullopt, std::nullopt, std::vector<std::string>{},
                                    std::vector<std::string>{"zz"}}));

  // A plain text is not taken as a list of one. Decoding fails, so the operation is not run, and
  // `got` keeps its four entries from the loop above.
  Reply bad = Call("SetAccountPreferences", {{"SessionID", 1}, {"ClearPreferences", "zz"}});
  EXPECT_EQ(bad.error,
            "1 error(s) decoding:\n\n* 'ClearPreferences': source data must be an array or slice, "
            "got string");
  EXPECT_EQ(got.size(), 4u);
}

// Only "ConfirmEmail" wraps its operation's error; the text is kept whole.
TEST_F(AccountMethodsTest, ConfirmEmailWrapsTheServersText) {
  // The scripted text contains a colon itself, so the expected reply shows that the prefix is put
  // in front and nothing is cut at a separator.
  app_->onConfirmEmail = [](const apptypes::AccountIdentifier&) -> Result<void> {
    return Fail("HTTP 400: code expired");
  };
  EXPECT_EQ(Call("ConfirmEmail", {{"SessionID", 1}, {"Username", "a@b.c"}, {"ServerURI", "s"}}).error,
            "Error confirming email: HTTP 400: code expired");
}

// The queue binding of the six openings: a success binds (replacing an earlier binding),
// a failure leaves the binding as it was.
TEST_F(AccountMethodsTest, QueueBinding) {
  struct Opening {
    const char* method;
    nlohmann::json params;
    // Scripts the operation to answer `queue`, or to fail when it is null.
    std::function<void(FakeQuorApp&, NotifyChan queue)> script;
  };
  const Opening openings[] = {
      {"CreateAccount", Creation({{"Password", "pw"}}),
       [](FakeQuorApp& a, NotifyChan q) {
         // The callback accepts whatever arguments come, since the table test already checks them.
         // It keeps its own copy of the queue pointer, as the script has returned by the time it
         // is called.
         a.onCreateLocalAccount = [q](auto&&...) -> Result<NotifyChan> {
           if (!q) return Fail(kBroken);
           return q;
         }; }},
      {"CreateDMAccount", Creation({{"DMK", Text('m')}}),
       [](FakeQuorApp& a, NotifyChan q) {
         // This method answers account data and so does its own binding instead of going through
         // OpenAccount, which is why it needs a row here as much as the others do.
         a.onCreateLocalDMAccount = [q](auto&&...) -> Result<CreatedDMAccount> {
           if (!q) return Fail(kBroken);
           return CreatedDMAccount{q, {"alice", util::SecretBytes(Bytes("pw")), Bytes()}};
         }; }},
      {"CreateDevice", Creation({{"Password", "pw"}}),
       [](FakeQuorApp& a, NotifyChan q) {
         a.onCreateLocalDevice = [q](auto&&...) -> Result<NotifyChan> {
           if (!q) return Fail(kBroken);
           return q;
         }; }},
      {"CreateLDAPDevice", Creation({{"LDAPPassword", "pw"}}),
       [](FakeQuorApp& a, NotifyChan q) {
         a.onCreateLDAPDevice = [q](auto&&...) -> Result<NotifyChan> {
           if (!q) return Fail(kBroken);
           return q;
         }; }},
      {"CreateDeviceFromD2D", {{"RendezvousID", util::Str64FromID(Bytes(20, 'r'))}},
       [](FakeQuorApp& a, NotifyChan q) {
         a.onCreateDeviceFromRendezvous = [q](auto&&...) -> Result<NotifyChan> {
           if (!q) return Fail(kBroken);
           return q;
         }; }},
      {"StartUp", {{"Username", "alice"}, {"ServerURI", "srv.example"}},
       [](FakeQuorApp& a, NotifyChan q) {
         a.onStartUp = [q](const apptypes::AccountIdentifier&) -> Result<NotifyChan> {
           if (!q) return Fail(kBroken);
           return q;
         }; }},
  };
  for (const Opening& o : openings) {
    SCOPED_TRACE(o.method);
    // A new session for each opening gives every row an unbound start. It also leaves session 1
    // unbound throughout, which the last check of the loop depends on.
    auto session = registry_.NewSession();
    ASSERT_TRUE(session);
    nlohmann::json params = o.params;
    params["SessionID"] = *session;

    // Never bound: a failure leaves none.
    o.script(*app_, nullptr);
    EXPECT_EQ(Call(o.method, params).error, "Operation failed: broken");
    EXPECT_EQ(Bound(*session), nullptr);

    // A success binds the returned queue.
    NotifyChan first = NewQueue();
    o.script(*app_, first);
    EXPECT_EQ(Call(o.method, params).error, "");
    EXPECT_EQ(Bound(*session), first);

    // A failure after a binding keeps it: the earlier account goes on running.
    o.script(*app_, nullptr);
    EXPECT_EQ(Call(o.method, params).error, "Operation failed: broken");
    EXPECT_EQ(Bound(*session), first);

    // A later success replaces it.
    NotifyChan second = NewQueue();
    // `first` is still held here, so the second queue cannot lie at the same address, and the
    // pointer comparison really tells a replaced binding from a kept one.
    o.script(*app_, second);
    EXPECT_EQ(Call(o.method, params).error, "");
    EXPECT_EQ(Bound(*session), second);
    // Other sessions are not touched.
    EXPECT_EQ(Bound(1), nullptr);
  }
}

// A "WaitForNotification" already waiting on the session gets the queue's first item as
// soon as an opening binds it.
TEST_F(AccountMethodsTest, WaitingReaderGetsTheFirstItemOfANewBinding) {
  NotifyChan queue = NewQueue();
  // The item is put in before the queue is bound and before the reader starts, so the reader finds
  // it as soon as it gets the queue.
  queue->Send(NotifyEvent{1, "notifier start"});
  app_->onStartUp = [queue](const apptypes::AccountIdentifier&) -> Result<NotifyChan> { return queue; };
  Reply waited;
  // The reader may begin to wait before or after StartUp binds the queue. The expected result is
  // the same either way, so the test needs no timing between the threads.
  std::thread waiter([&] { waited = Call("WaitForNotification", {{"SessionID", 1}}); });
  EXPECT_EQ(Call("StartUp", {{"SessionID", 1}, {"Username", "alice"}, {"ServerURI", "s"}}).error, "");
  // `waited` is written on the other thread, so it may be read only after the join.
  waiter.join();
  EXPECT_EQ(waited.error, "");
  EXPECT_EQ(waited.result,
            nlohmann::json({{"type", "notify-event"}, {"data", {{"EventCode", 1}, {"Text", "notifier start"}}}}));
}

// The request names no user and sends no password, so the name and password in the reply can only
// come from what the operation returned.
TEST_F(AccountMethodsTest, DirectoryManagementKeyAndAccountData) {
  Bytes key;
  app_->onCreateLocalDMAccount = [&key](const apptypes::AccountIdentifier&, const std::string&,
                                        const Bytes&, const std::string&, const util::SecretBytes&,
                                        const std::string&, const std::string&, const std::string&,
                                        const util::SecretBytes& dmk) -> Result<CreatedDMAccount> {
    // Noted before the length is checked, so the key of a refused call can be compared too.
    key = Secret(dmk);
    // The length check belongs to the scripted operation. The method decodes the key and passes it
    // on whatever its size, and returns the resulting error unchanged.
    if (dmk.size() != 32) return Failf("Expecting directory management key of length 32, got %zu", dmk.size());
    // No organisation named; the user name and password as the operation generated them.
    return CreatedDMAccount{NewQueue(), {"DMAABCDEFGHIJ", util::SecretBytes(Bytes("QRSTUVWXYZ234567QRSTUVWXYZ234567")), Bytes()}};
  };
  const std::string dmk = util::UserStrFromID(Bytes(32, '\x5a'));
  // 32 bytes are 256 bits; at five bits a character that takes 51.2, rounded up to 52 characters,
  // with no padding added.
  ASSERT_EQ(dmk.size(), 52u);
  Reply made = Call("CreateDMAccount", Creation({{"SessionID", 1}, {"Username", ""}, {"DMK", dmk}}));
  EXPECT_EQ(made.error, "");
  EXPECT_EQ(key, Bytes(32, '\x5a'));
  EXPECT_EQ(made.result, nlohmann::json({{"username", "DMAABCDEFGHIJ"},
                                         {"password", "QRSTUVWXYZ234567QRSTUVWXYZ234567"},
                                         {"orgId", ""}}));

  // A text of 31 bytes reaches the operation as such, and its error names them.
  made = Call("CreateDMAccount", Creation({{"SessionID", 1}, {"DMK", util::UserStrFromID(Bytes(31, 'k'))}}));
  EXPECT_EQ(key, Bytes(31, 'k'));
  EXPECT_EQ(made.error, "Expecting directory management key of length 32, got 31");
}

// The rendezvous id "StartD2DRendezvous" answers is the one "CreateDeviceFromD2D" takes.
TEST_F(AccountMethodsTest, RendezvousIdRoundTrip) {
  // The length is given because the third byte is zero, where a plain C string would end. The
  // first bytes are chosen for the encoding: fb ff 00 splits into the six-bit values 62, 63, 60
  // and 0, which standard base64 writes "+/8A" and the URL form "-_8A".
  const Bytes id("\xfb\xff\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\xfe\xfd", 20);
  app_->onStartD2DRendezvous = [&id] { return Result<Bytes>(id); };
  Bytes received;
  app_->onCreateDeviceFromRendezvous = [&received](const Bytes& r, auto&&...) -> Result<NotifyChan> {
    received = r;
    return NewQueue();
  };
  Reply started = Call("StartD2DRendezvous", {{"SessionID", 1}});
  // Stops here if the reply is not a text, because reading it as a string would throw.
  ASSERT_TRUE(started.result.is_string());
  const std::string text = started.result.get<std::string>();
  // Twenty bytes make seven groups of up to three, each written as four characters: 28 in all. The
  // last group has only two bytes, hence the single '=' at the end.
  EXPECT_EQ(text.size(), 28u);
  EXPECT_EQ(text.back(), '=');
  EXPECT_EQ(text.find_first_of("+/"), std::string::npos) << text;
  // The text goes back exactly as it was answered, so the two methods must agree on the alphabet
  // and the padding for the original bytes to come out.
  EXPECT_EQ(Call("CreateDeviceFromD2D", {{"SessionID", 1}, {"RendezvousID", text}}).error, "");
  EXPECT_EQ(received, id);
}

}  // namespace
}  // namespace quor::glue
