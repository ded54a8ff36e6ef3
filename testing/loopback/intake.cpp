// Event intake: one handler over the table of account actions that carry events. Each
// request's events are verified in order, each seeing the ones before it, and stored only
// when all of them pass.

#include "quorapp/client_backend/hints/bucket_hints.h"
#include "quorlib/events/bucket.h"
#include "quorlib/events/container/container.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/events/profile.h"
#include "quorlib/quorerr/pub_error.h"
#include "quorlib/util/canonical.h"
#include "quorlib/util/idtext.h"
#include "quorlib/util/reader.h"
#include "testing/loopback/actions.h"
#include "testing/loopback/hwm_actions.h"
#include "testing/loopback/send_message_actions.h"
#include "testing/loopback/identity_actions.h"
#include "testing/loopback/org_actions.h"
#include "testing/loopback/wire.h"

#include <optional>
#include <string_view>

namespace quor::loopback {
namespace {

namespace kinds = events::kinds;

// How the events travel in the request.
enum class Body {
  kContainer,  // a container stream
  // EventBucket.Marshal; the hints as standard base64 of ServerHints.Serialize in the
  // header "Server-Hints"
  kRawBucket,
};
// What the reply carries: the stored copies of all events, of the one event, or nothing.
enum class Answer { kBucket, kOneEvent, kNothing };

struct IntakeRow {
  std::string_view action;  // below action/account/
  Body body;
  Answer answer;
};

// The event-carrying account actions served here.
constexpr IntakeRow kIntakeRows[] = {
    {"new-org", Body::kContainer, Answer::kBucket},
    {"org-add-member", Body::kContainer, Answer::kOneEvent},
    {"set-org-member-state", Body::kContainer, Answer::kBucket},
    {"delete-org", Body::kContainer, Answer::kBucket},
    {"new-channel", Body::kContainer, Answer::kBucket},
    {"channel-add-member", Body::kContainer, Answer::kBucket},
    {"new-channel-member-state", Body::kContainer, Answer::kBucket},
    {"delete-channel", Body::kContainer, Answer::kBucket},
    {"send-message", Body::kContainer, Answer::kBucket},
    {"rotate-keys", Body::kRawBucket, Answer::kBucket},
    {"set-channel-read-hwm", Body::kContainer, Answer::kOneEvent},
    {"set-profile", Body::kContainer, Answer::kBucket},
    {"verify-peer-key-ring", Body::kContainer, Answer::kOneEvent},
    {"new-org-join-request", Body::kContainer, Answer::kNothing},
};

// Kinds that come to the server by other actions (account and device creation).
bool ForeignKind(std::string_view kind) {
  return kind == kinds::EventPartServer || kind == kinds::EventPartAccount ||
         kind == kinds::EventPartAccountKeyRing || kind == kinds::EventPartDevice;
}

// The events and hints of the request, or a violation.
struct Received {
  events::EventBucket events;
  quorhints::ServerHints hints;
};

std::optional<Reply> ReadContainer(Call& c, events::Backend* view, Received& out) {
  util::BytesReader reader(c.req.body);
  auto parsed = container::Unmarshal(reader, view);
  if (!parsed) return Violation(c, "container does not parse: " + parsed.error().Text());
  if (parsed->MarshalToBytes() != c.req.body) {
    return Violation(c, "container does not encode again to the same bytes");
  }
  out.events = std::move(parsed->EventBucket);
  out.hints = std::move(parsed->ServerHints);
  return std::nullopt;
}

std::optional<Reply> ReadRawBucket(Call& c, events::Backend* view, Received& out) {
  auto bucket = events::UnmarshalEventBucket(c.req.body, view);
  if (!bucket) return Violation(c, "event bucket does not parse: " + bucket.error().Text());
  if (bucket->Marshal() != c.req.body) {
    return Violation(c, "event bucket does not encode again to the same bytes");
  }
  out.events = std::move(*bucket);
  auto header = c.req.First("Server-Hints");
  if (!header) return Violation(c, "Server-Hints missing");
  auto serialized = DecodeCanonicalBase64(*header);
  if (!serialized) return Violation(c, "Server-Hints is not standard base64");
  auto parts = util::SplitStringToBeSigned(*serialized);
  if (!parts || parts->size() % 2 != 0 || util::JoinStringToBeSigned(*parts) != *serialized) {
    return Violation(c, "Server-Hints is not a canonical array of hashes and hints");
  }
  for (size_t i = 0; i < parts->size(); i += 2) out.hints.Add((*parts)[i], (*parts)[i + 1]);
  return std::nullopt;
}

// The sent hints must be the server's, and hold every hint the client's store gathers for
// the new events (gathered here against the server's store as it was before the request).
std::optional<Reply> CheckHints(Call& c, const Received& r) {
  for (const auto& [hash, hint] : r.hints.entries()) {
    const JournalEntry* e = c.s.journal.Find(hash);
    if (e == nullptr || e->event.Header.Auxiliary.ServerHint != hint) {
      return Violation(c, "hint for " + util::HexLower(hash) + " is not the server's");
    }
  }
  for (const events::Event& ev : r.events) {
    if (c.s.journal.Find(ev.Footer.Hash) != nullptr) continue;  // a repeat: answered as stored
    quorhints::ServerHints wanted;
    if (!client_backend::GatherHints(c.s.journal.store(), ev, wanted)) continue;  // refused later
    for (const auto& [hash, hint] : wanted.entries()) {
      if (r.hints.Get(hash) != hint) {
        return Violation(c, "hint for " + util::HexLower(hash) + " missing beside " +
                                std::string(ev.EventType()));
      }
    }
  }
  return std::nullopt;
}

// What a "username" profile item changes: the account's current user name.
void NoteUsername(ServerState& s, const events::Event& ev) {
  const auto* profile = ev.As<events::EventPartProfile>();
  if (profile == nullptr || profile->Item != "username") return;
  Bytes account = s.journal.AccountOfKeyRing(ev.Header.AuthorHash);
  if (AccountRecord* a = s.directory.FindAccount(account)) a->username = profile->Content;
}

Reply Intake(Call& c, const IntakeRow& row) {
  // An empty change of organisation member states comes without a body and changes
  // nothing.
  if (row.action == "set-org-member-state" && c.req.body.empty()) {
    if (auto bad_ids = CheckOrgShape(c, row.action, {})) return *bad_ids;
    return Reply{200, {}, events::EventBucket().Marshal()};
  }
  auto view = c.s.journal.store().ViewFor(c.session->account);
  Received received;
  auto bad = row.body == Body::kContainer ? ReadContainer(c, view.get(), received)
                                          : ReadRawBucket(c, view.get(), received);
  if (bad) return *bad;
  if (received.events.empty()) return Violation(c, "no events");
  if (row.answer == Answer::kOneEvent && received.events.size() != 1) {
    return Violation(c, std::to_string(received.events.size()) + " events where one is sent");
  }
  if (auto bad_hints = CheckHints(c, received)) return *bad_hints;
  if (auto refused = CheckMessageIntake(c, row.action, received.events)) return *refused;
  if (row.action == "set-profile") {
    if (auto refused = RefuseUsernameProfile(received.events)) return *refused;
  }

  Journal& journal = c.s.journal;
  const Journal::Mark mark = journal.Begin();
  std::vector<size_t> stored;  // journal indices, in request order
  for (events::Event& ev : received.events) {
    if (const JournalEntry* known = journal.Find(ev.Footer.Hash)) {
      stored.push_back(known->index);
      continue;
    }
    auto refuse = [&](int status, std::string text) {
      journal.Rollback(mark);
      return Refusal(status, std::move(text));
    };
    if (ForeignKind(ev.EventType())) {
      return refuse(400, "unexpected " + std::string(ev.EventType()) + " event");
    }
    Bytes author = journal.AccountOfKeyRing(ev.Header.AuthorHash);
    if (!author.empty() && author != c.session->account) {
      return refuse(400, "author key ring of another account");
    }
    journal.Stamp(ev);
    if (auto verified = ev.Verify(); !verified) {
      return refuse(verified.error() == quorerr::ErrNotEndOfChain ? 409 : 400,
                    verified.error().Text());
    }
    auto added = journal.Add(ev);
    if (!added) return refuse(400, added.error().Text());
    stored.push_back(*added);
  }

  // A bucket the rules take but whose shape the action forbids: the client's fault. (A
  // bucket the rules refuse got the rules' refusal above, as a real server gives it.)
  if (auto bad_shape = CheckOrgShape(c, row.action, received.events)) {
    journal.Rollback(mark);
    return *bad_shape;
  }
  if (row.action == "send-message") {
    if (auto bad_send = CheckSendMessage(c, received.events, received.hints)) {
      journal.Rollback(mark);
      return *bad_send;
    }
  }

  // The sender's device gets the events through its poll as well: only its acknowledgement
  // of a poll reply tells that it has stored them, and a device that dies before it stores
  // this reply's copies must find them there when it comes back (its store drops repeats).
  events::EventBucket answer;
  for (size_t index : stored) {
    const JournalEntry& e = journal.entries()[index];
    NoteUsername(c.s, e.event);
    answer.push_back(e.event);
  }
  c.s.changed.notify_all();
  if (row.answer == Answer::kNothing) return StatusReply(200);
  if (row.answer == Answer::kOneEvent) return Reply{200, {}, answer.front().Serialize()};
  if (row.action == "send-message") return SendMessageReply(c, answer);
  return Reply{200, {}, answer.Marshal()};
}

}  // namespace

std::vector<Action> IntakeActions() {
  std::vector<Action> rows;
  for (const IntakeRow& row : kIntakeRows) {
    rows.push_back({"POST", "action/account/" + std::string(row.action), Scope::kAccount, false,
                    [&row](Call& c) { return Intake(c, row); }});
  }
  return rows;
}

}  // namespace quor::loopback
