/*
 * Ties an event to the backend that resolves its hashes, and prints events for debugging. The
 * backend pointer may be null; backend() then hands out one shared object that answers lookups
 * with an error. Code such as Account() can therefore call through it without a null test and pass
 * the error on.
 */
#include "quorlib/events/event.h"

#include "quorlib/events/backend.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/idtext.h"

#include <cstdio>
#include <cstdlib>

namespace quor::events {
namespace {

const Error ErrNoBackend = Error::New("no Backend bound to event");

class NullBackendImpl final : public Backend {
 public:
  Result<void> FinalizeEvent(Event&) override { return Fail(ErrNoBackend); }
  ViewResult<Account> FindAccountByHash(BytesView) override { return Fail(ErrNoBackend); }
  ViewResult<AccountKeyRing> FindAccountKeyRingByHash(BytesView) override {
    return Fail(ErrNoBackend);
  }
  ViewResult<Channel> FindChannelByHash(BytesView) override { return Fail(ErrNoBackend); }
  ViewResult<ChannelMemberEvent> FindChannelMemberEventByHash(BytesView) override {
    return Fail(ErrNoBackend);
  }
  ViewResult<ChannelSessionKey> FindChannelSessionKeyByHash(BytesView) override {
    return Fail(ErrNoBackend);
  }
  ViewResult<Message> FindMessageByHash(BytesView, BytesView) override {
    return Fail(ErrNoBackend);
  }
  ViewResult<Org> FindOrgByHash(BytesView) override { return Fail(ErrNoBackend); }
  ViewResult<OrgMemberEvent> FindOrgMemberEventByHash(BytesView) override {
    return Fail(ErrNoBackend);
  }
  ViewResult<Server> FindServerByHash(BytesView) override { return Fail(ErrNoBackend); }
  // There is no way to return an error here, so an unbound event counts as not being on a server.
  bool IsServer() const override { return false; }
};

void PrintField(const char* name, BytesView value) {
  // Hex keeps binary values readable, and the size tells an empty value at a glance.
  std::printf("  %s: %s (%zu bytes)\n", name, util::HexLower(value).c_str(), value.size());
}

}  // namespace

Backend& NullBackend() {
  // Built on the first call and shared by all unbound events, which works because it has no state.
  static NullBackendImpl instance;
  return instance;
}

Event::Event(std::shared_ptr<const EventPartMain> main, EventHeader header, EventFooter footer,
             Backend* backend)
    : MainPart(std::move(main)),
      Header(std::move(header)),
      Footer(std::move(footer)),
      backend_(backend) {
  // Tests the member, since the argument has been moved from by now. A constructor cannot return a
  // Result, and later code such as Debug dereferences the part unchecked, so a null one ends the
  // process.
  if (!MainPart) {
    quorlog::Log("critical: Event without main part");
    std::abort();
  }
}

Backend& Event::backend() const { return backend_ ? *backend_ : NullBackend(); }

bool Event::AuthorExpected() const {
  // False only for a message with an empty AuthorHash. An empty author on another event type is
  // still expected to be filled in.
  return !(EventType() == kinds::EventPartMessage && Header.AuthorHash.empty());
}

// Finds the account of the author, not of ParentHash: AuthorHash leads to a key ring, and the
// parent of that ring is the account.
Result<std::shared_ptr<events::Account>> Event::Account() const {
  auto ring = backend().FindAccountKeyRingByHash(Header.AuthorHash);
  if (!ring) {
    return Fail(ring.error().WithText(Sprintf("FindAccountKeyRingByHash(%s) failed: %s",
                                              util::HexLower(Header.AuthorHash).c_str(),
                                              ring.error().c_str())));
  }
  auto acc = (*ring)->GetParent();
  if (!acc) return Fail(acc.error().Wrap("acc.GetParent()"));
  return *acc;
}

void Event::Debug() const {
  // The type is a string_view and need not end in a zero byte, so its length is passed along.
  std::printf("Event %.*s\n", static_cast<int>(EventType().size()), EventType().data());
  std::printf(" Header:\n");
  PrintField("PrevHash", Header.PrevHash);
  PrintField("ParentHash", Header.ParentHash);
  std::printf("  ClientCreationTime: %llu\n",
              static_cast<unsigned long long>(Header.ClientCreationTime));
  PrintField("AuthorHash", Header.AuthorHash);
  PrintField("Auxiliary.ServerHint", Header.Auxiliary.ServerHint);
  std::printf("  Auxiliary.ServerCreationTime: %llu\n",
              static_cast<unsigned long long>(Header.Auxiliary.ServerCreationTime));
  std::printf(" MainPart:\n");
  for (const auto& p : MainPart->partsAsByteArrays()) PrintField("part", p);
  for (const auto& p : MainPart->auxiliaryAsByteArrays()) PrintField("auxiliary", p);
  std::printf(" Footer:\n");
  PrintField("Signature", Footer.Signature);
  PrintField("Hash", Footer.Hash);
  // Looks at the pointer itself, because backend() would hide a null one.
  std::printf(" Backend: %s\n", backend_ ? "bound" : "none");
  std::fflush(stdout);
}

}  // namespace quor::events
