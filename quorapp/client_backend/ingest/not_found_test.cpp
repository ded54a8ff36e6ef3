// A missing row deep in the store is still a missing row to the caller: every layer that
// names its step in an error keeps the error it wraps, so that quorerr::IsNotFound sees the
// no-rows error through ingestion, the channel views and the caches alike.

#include "quorapp/client_backend/hex_text.h"
#include "quorlib/quorerr/no_rows.h"
#include "testing/store/ingest_world.h"

#include <functional>
#include <optional>

namespace quor::client_backend::testing {
namespace {

// Drops the value type, so that cases over different Result types fit one signature; nullopt means
// the call succeeded, which the loop below reports as a test failure.
template <class T>
std::optional<Error> ErrorOf(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

class NotFoundTest : public IngestFixture {};

// One channel is stored and a second is only built, so the second's hashes are well formed but
// absent from the store. Each case makes a call that must miss and hands back its error; the loop
// then checks that the error still counts as not found and that its text begins with the layers'
// wording.
TEST_F(NotFoundTest, AMissingRowStaysOneThroughEveryLayer) {
  ChannelEvents ch = MakeChannel("kept");
  StoreOk(ch.events);
  ChannelEvents unstored = MakeChannel("never stored");  // its session key is unknown here
  events::Event orphan = Message(*bob_->signer, unstored, TextBody(unstored, "lost"), "");
  std::shared_ptr<ChannelRow> channel =
      MustOk(backend_->FindChannelRowByHash(ch.channel), "channel");
  const std::string orphanKey = LowerHex(unstored.key);

  struct Case {
    const char* name;
    std::function<std::optional<Error>()> run;
    // Matched only at the start of the text; an empty prefix accepts any wording and leaves the
    // not-found check to decide.
    std::string textPrefix;  // the failure's text, as the layers word it
  };
  const Case cases[] = {
      // Ingestion.
      {"a bucket whose message's session key is unknown",
       [&] { return ErrorOf(backend_->StoreEventBucket({orphan})); },
       "0; EventPartMessage; " + LowerHex(orphan.Footer.Hash) + "; " +
           LowerHex(orphan.Header.Auxiliary.ServerHint) +
           "; prepareEvent() failed: channelFromCsk(" + orphanKey +
           ") failed: FindChannelSessionKeyRowByHash(" + orphanKey +
           ") failed: getFromTable failed: "},
      {"the same event in the caller's write",
       [&]() -> std::optional<Error> {
         // The write callback returns nothing, so the error leaves through `out`; were the
         // callback never run, `out` would stay empty and the case would fail.
         std::optional<Error> out;
         InWrite([&](WriteTx& tx) { out = ErrorOf(backend_->StoreEvent(tx, orphan)); });
         return out;
       },
       "0; EventPartMessage; "},
      {"the mapping of that message to its row",
       [&]() -> std::optional<Error> {
         std::optional<Error> out;
         // Fresh for this case, so no channel remembered from an earlier one can answer for the
         // unknown key.
         SessionKeyChannels cskParent;
         InWrite(
             [&](WriteTx& tx) { out = ErrorOf(internals().eventToRow(&tx, orphan, cskParent)); });
         return out;
       },
       "getFromTable failed: "},
      {"an integration message's content under an unknown key",
       [&] {
         // The key lookup comes before any decryption, so the content "x" is never opened.
         return ErrorOf(internals().decryptInboundIntegrationMessageContent(unstored.key, "x"));
       },
       "getFromTable failed: "},
      {"a message's content by an unknown author",
       [&] { return ErrorOf(internals().decryptMessageContent(RandomBytes(32), ch.key, "x")); },
       "getFromTable failed: "},
      // Channel views.
      {"the session key of a share whose author key ring is unknown",
       [&] {
         // The recipient is the local key ring, so the miss can be pinned on the random author;
         // the next case turns this round with a known author and a random recipient.
         ChannelSessionKeyShareRow share;
         share.Author_keyring = RandomBytes(32);
         share.Recipient_keyring = OwnKeyRing();
         return ErrorOf(backend_->SessionKey(share));
       },
       "FindAccountKeyRingByHash(0x"},
      {"the session key of a share whose recipient key ring is unknown",
       [&] {
         ChannelSessionKeyShareRow share;
         share.Author_keyring = bob_->KeyRingHash();
         share.Recipient_keyring = RandomBytes(32);
         return ErrorOf(backend_->SessionKey(share));
       },
       "FindAccountKeyRingByHash(0x"},
      {"the local share of a key that has none",
       [&] {
         ChannelSessionKeyRow key;
         key.Id = RandomBytes(32);
         return ErrorOf(backend_->SessionKeyShare(key));
       },
       "sessionKeyShare: getLastChildFromTable failed: "},
      {"a session key as a record view",
       [&] { return ErrorOf(backend_->FindChannelSessionKeyByHash(unstored.key)); },
       "getFromTable failed: "},
      // Caches.
      {"the newest message of an empty channel (newest-child cache)",
       [&] { return ErrorOf(backend_->LastMessageRow(*channel, events::MessageCategoryRegular)); },
       "LatestMessageInChannelForCategory("},
      {"the newest session key of a channel without one (newest-child cache)",
       [&] {
         // Carries just the id of the channel that was never stored, so no session key can be
         // found under it.
         ChannelRow none;
         none.Id = unstored.channel;
         return ErrorOf(backend_->LatestSessionKeyRow(none));
       },
       ""},
      {"a member event before the channel existed (at-time cache)",
       [&] { return ErrorOf(backend_->ChannelMemberEventRowAtTime(*channel, OwnAccount(), 1)); },
       "No such event: "},
      {"a message that is not stored (row cache)",
       [&] { return ErrorOf(backend_->FindMessageRowByHash(RandomBytes(32), ch.channel)); },
       "getFromTable failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Error> err = c.run();
    // Stops the whole test, not just this case, because the lines below dereference `err`.
    ASSERT_TRUE(err.has_value()) << "expected a failure";
    EXPECT_TRUE(quorerr::IsNotFound(*err)) << err->Text();
    // Searching backwards from position 0 can match only at the start, so the result is 0 for a
    // matching prefix and npos otherwise, even if the words occur later in the text.
    EXPECT_EQ(err->Text().rfind(c.textPrefix, 0), 0u) << err->Text();
  }
}

}  // namespace
}  // namespace quor::client_backend::testing
