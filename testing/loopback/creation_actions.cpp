// Account creation: the e-mail confirmation codes (confirm-email) and the creation of an
// account with its first device (create-account).

#include "quorlib/events/account.h"
#include "quorlib/events/container/container.h"
#include "quorlib/events/device.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/util/reader.h"
#include "quorlib/util/hex.h"
#include "quorlib/util/httputil.h"
#include "testing/loopback/actions.h"
#include "testing/loopback/seed.h"
#include "testing/loopback/wire.h"

#include <sodium.h>

#include <algorithm>
#include <map>
#include <optional>

namespace quor::loopback {
namespace {

namespace kinds = events::kinds;

// The values of the query names in `allowed`, each at most once; what is wrong otherwise.
std::optional<std::string> ReadQuery(const Request& req,
                                     std::initializer_list<std::string_view> allowed,
                                     std::map<std::string, std::string, std::less<>>& out) {
  // A name outside the list and a repeated name are both errors, so "server=a&server=b" yields
  // "server sent more than once" and neither value wins silently.
  for (auto& [name, value] : ParseQuery(req.raw_query).pairs) {
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      return "unexpected query name " + name;
    }
    if (!out.emplace(name, value).second) return name + " sent more than once";
  }
  return std::nullopt;
}

// Issues a code for a user name without creating or reserving anything: the name may be unknown or
// already taken, and only create-account looks at that.
Reply ConfirmEmail(Call& c) {
  std::map<std::string, std::string, std::less<>> q;
  if (auto bad = ReadQuery(c.req, {"server", "username"}, q)) return Violation(c, *bad);
  if (!q.contains("server") || !q.contains("username")) {
    return Violation(c, "confirm-email without server and username");
  }
  if (q["server"] != c.s.options.host) return Refusal(400, "Unknown server: " + q["server"]);
  Bytes raw(8, '\0');
  randombytes_buf(raw.data(), raw.size());
  // Eight random bytes become 16 hexadecimal digits. The assignment replaces an earlier entry for
  // the name, so the older code stops working and the new one starts unused.
  c.s.creations.email_codes[q["username"]] = EmailCode{util::HexLower(raw), false};
  return StatusReply(200);
}

// The request's container: exactly an account, its key ring and a device signed by that
// key ring, nothing else; what is wrong otherwise.
std::optional<std::string> ReadNewAccount(Call& c, events::EventBucket& out) {
  util::BytesReader reader(c.req.body);
  auto parsed = container::Unmarshal(reader, nullptr);
  if (!parsed) return "container does not parse: " + parsed.error().Text();
  // Encoding the parsed container again and comparing exposes whatever the parser ignored or
  // normalized, so that a client is held to the one exact encoding.
  if (parsed->MarshalToBytes() != c.req.body) {
    return std::string("container does not encode again to the same bytes");
  }
  if (!parsed->ServerHints.entries().empty()) return std::string("server hints sent");
  if (!parsed->BytesData.empty()) return std::string("named values sent");
  events::EventBucket& ev = parsed->EventBucket;
  // The size is tested first, which makes the indexing here and in the checks below valid.
  if (ev.size() != 3 || ev[0].EventType() != kinds::EventPartAccount ||
      ev[1].EventType() != kinds::EventPartAccountKeyRing ||
      ev[2].EventType() != kinds::EventPartDevice) {
    return std::string("the events are not an account, its key ring and a device");
  }
  if (ev[0].Header.ParentHash != c.s.journal.ServerEvent().Footer.Hash) {
    return std::string("the account's parent is not the server event");
  }
  if (ev[1].Header.ParentHash != ev[0].Footer.Hash || ev[2].Header.ParentHash != ev[0].Footer.Hash) {
    return std::string("the key ring and the device do not belong to the account");
  }
  if (ev[2].Header.AuthorHash != ev[1].Footer.Hash) {
    return std::string("the device is not signed by the account's key ring");
  }
  // `out` is filled only once all checks have passed; on an error the caller's bucket stays empty.
  out = std::move(ev);
  return std::nullopt;
}

Reply CreateAccount(Call& c) {
  std::map<std::string, std::string, std::less<>> q;
  if (auto bad = ReadQuery(c.req, {"emailconfirmcode"}, q)) return Violation(c, *bad);
  auto sent = q.find("emailconfirmcode");
  // A null pointer means that no code was sent, as distinct from an empty one. The pointer reaches
  // into `q`, which lives until the call returns.
  return CreateNewAccount(c, true, sent == q.end() ? nullptr : &sent->second);
}

}  // namespace

// Everything that can refuse the request comes first, then the three events enter the journal
// together or not at all, and only then do the code, the account's registration and the session
// change. `c.session` must be set.
Reply CreateNewAccount(Call& c, bool email_rule, const std::string* email_code) {
  events::EventBucket made;
  if (auto bad = ReadNewAccount(c, made)) return Violation(c, *bad);

  const std::string& username = made[0].As<events::EventPartAccount>()->Username;
  // The hash lookup also catches an account event that is already in the journal, apart from the
  // directory's view of its name.
  if (c.s.directory.FindAccountByName(username) != nullptr ||
      c.s.journal.Find(made[0].Footer.Hash) != nullptr) {
    return Refusal(400, "Username already taken");
  }
  // Kept as a pointer and marked used only after the events are in, so a refusal further down does
  // not spend the code. Names that are not e-mail addresses need none.
  EmailCode* code = nullptr;
  if (email_rule && util::IsEmailAddress(username)) {
    auto it = c.s.creations.email_codes.find(username);
    if (it == c.s.creations.email_codes.end() || it->second.used || email_code == nullptr ||
        *email_code != it->second.code) {
      return Refusal(400, "Invalid email confirmation code");
    }
    code = &it->second;
  }

  Journal& journal = c.s.journal;
  auto view = journal.store().ViewFor(made[0].Footer.Hash);
  const Journal::Mark mark = journal.Begin();
  std::vector<size_t> indices;
  // Each event is added before the next is verified, because the later ones refer back: the key
  // ring and the device name the account as parent, and the device names the key ring as author.
  // If the device fails, the mark taken before the loop also takes back the two events added ahead
  // of it.
  for (events::Event& ev : made) {
    ev.SetBackend(view.get());
    journal.Stamp(ev);
    auto verified = ev.Verify();
    // A failed verification is turned into a failed add, so one branch below handles both and an
    // unverified event does not reach the journal.
    Result<size_t> added = verified ? journal.Add(ev) : Result<size_t>(Fail(verified.error()));
    if (!added) {
      journal.Rollback(mark);
      return Refusal(400, added.error().Text());
    }
    indices.push_back(*added);
  }
  if (code != nullptr) code->used = true;
  RegisterNewAccount(c.s, made[0], made[2], indices);
  // The creating session becomes the new device's session directly, so the client can call account
  // actions next without a separate authentication step.
  c.session->authenticated = true;
  c.session->account = made[0].Footer.Hash;
  c.session->device = made[2].Footer.Hash;
  c.log.account = c.session->account;
  c.log.device = c.session->device;
  events::EventBucket answer;
  // The reply is read back from the journal by index, so it holds the stamped events as stored.
  for (size_t index : indices) answer.push_back(journal.entries()[index].event);
  c.s.changed.notify_all();
  return Reply{200, {}, answer.Marshal()};
}

std::vector<Action> CreationActions() {
  return {
      {"GET", "action/confirm-email", Scope::kSession, false, ConfirmEmail},
      {"POST", "action/create-account", Scope::kSession, false, CreateAccount},
  };
}

}  // namespace quor::loopback
