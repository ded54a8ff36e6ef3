/*
 * Builds the whole event set of a new channel in memory, with one fresh session key shared by all
 * its members. The order of construction follows the hashes: an event must be finalized before a
 * later one can name it, so the channel comes before the member event, that before the session
 * key, and the key before the name message and the shares. Any failure returns at once and drops
 * what was built so far.
 */
#include "quorapp/construct/new_channel.h"

#include "quorapp/construct/construct.h"
#include "quorapp/types/channel_message_content.h"
#include "quorlib/events/categories.h"
#include "quorlib/pad/pad.h"
#include "quorlib/symmetric/symmetric.h"
#include "quorlib/util/secret.h"

namespace quor::construct {
namespace {

// The channel-name message content: the JSON record {"name", "purpose"}, padded and
// encrypted with the session key (no message body framing). The plaintext copies are wiped.
Result<Bytes> EncryptChannelName(const symmetric::SymmetricKey& session_key, std::string_view name,
                                 std::string_view purpose) {
  const apptypes::ChannelMessageContent content{std::string(name), std::string(purpose)};
  QUOR_TRY_ASSIGN_WRAP(Bytes json, "json.Marshal", apptypes::MarshalChannelMessageContent(content));
  auto padded = pad::PadPlaintext(json);
  // Wiped before the padding result is checked, so the early return also leaves this buffer
  // cleared. The padded buffer below is treated the same way.
  util::Zero(json);
  if (!padded) return Fail(padded.error().Wrap("PadPlaintext"));
  auto sealed = session_key.Encrypt(*padded);
  util::Zero(*padded);
  if (!sealed) return Fail(sealed.error().Wrap("sessionKey.Encrypt"));
  return std::move(*sealed);
}

// The session key encrypted for the holder of `recipient_public_key`.
Result<Bytes> ShareContent(const symmetric::SymmetricKey& session_key,
                           const keypair::KeyPair& own_keypair, BytesView recipient_public_key) {
  // Combines the own secret key with the recipient's public key, so the recipient needs the
  // creator's public key to open the share.
  keypair::SharedKeyArray encrypter = own_keypair.EncrypterForPublicKey(recipient_public_key);
  QUOR_TRY_ASSIGN_WRAP(Bytes content, "sessionKey.CipherText", session_key.CipherText(encrypter));
  return content;
}

}  // namespace

Result<events::EventBucket> NewChannelEvents(events::Backend& backend,
                                             const events::AccountKeyRing& own_key_ring,
                                             const keypair::KeyPair& own_keypair,
                                             const events::Org& org, BytesView parent_channel_hash,
                                             std::string_view name, std::string_view purpose,
                                             std::span<const NewChannelAccount> members) {
  // An organisation without member events ends the call here, before anything is built.
  QUOR_TRY_ASSIGN_WRAP(auto last_org_member, "LastMemberEvent", org.LastMemberEvent());
  const Bytes h = last_org_member->GetHash();
  const Bytes own = own_key_ring.GetHash();

  events::EventBucket out;
  // With two further members this reserves 5 + 2 * 2 = 9 events.
  out.reserve(5 + 2 * members.size());

  QUOR_TRY_ASSIGN(events::Event channel,
                  ChannelEvent(backend, own, org.GetHash(), parent_channel_hash));
  // Copied, because the event itself is moved into the result below while its hash is still needed
  // in the loop.
  const Bytes channel_hash = channel.Footer.Hash;
  // The last two arguments are empty because this event starts the member chain and no session key
  // exists yet.
  QUOR_TRY_ASSIGN(events::Event own_member,
                  ChannelMemberEvent(backend, own, own, h, channel_hash, 'a', Bytes(), Bytes()));
  Bytes prev_member = own_member.Footer.Hash;

  QUOR_TRY_ASSIGN_WRAP(symmetric::SymmetricKey session_key, "symmetric.NewFromRandom()",
                       symmetric::NewFromRandom());
  QUOR_TRY_ASSIGN_WRAP(events::Event key_event, "constructChannelSessionKeyEvent",
                       ChannelSessionKeyEvent(backend, Bytes(), channel_hash, own, h,
                                              own_member.Footer.Hash, "", Bytes(), session_key));
  const Bytes key_hash = key_event.Footer.Hash;

  // The creator's own share pairs the own secret key with the own public key, so it opens the same
  // way as any other share.
  QUOR_TRY_ASSIGN(Bytes own_share_content,
                  ShareContent(session_key, own_keypair, own_keypair.Pk()));
  QUOR_TRY_ASSIGN(Bytes name_content, EncryptChannelName(session_key, name, purpose));
  QUOR_TRY_ASSIGN(events::Event name_message,
                  MessageEvent(backend, own, events::MessageCategoryChannelName,
                               events::ChainKnowledgeFull, name_content, {}, key_hash, Bytes()));
  QUOR_TRY_ASSIGN(events::Event own_share,
                  ChannelSessionKeyShareEvent(backend, own, own, own_share_content, key_hash));

  // Collected in the documented order, which places each event after those it refers to.
  out.push_back(std::move(channel));
  out.push_back(std::move(own_member));
  out.push_back(std::move(key_event));
  out.push_back(std::move(name_message));
  out.push_back(std::move(own_share));

  for (const NewChannelAccount& member : members) {
    const Bytes ring = member.Keyring->GetHash();
    QUOR_TRY_ASSIGN(
        events::Event member_event,
        ChannelMemberEvent(backend, own, ring, h, channel_hash, 'a', prev_member, key_hash));
    // Moves the chain on: the first further member follows the own event, the second follows the
    // first. Taken before the event is moved away.
    prev_member = member_event.Footer.Hash;
    // A refused public key fails here and discards the whole set, including members already
    // handled.
    QUOR_TRY_ASSIGN(Bytes content,
                    ShareContent(session_key, own_keypair, member.Keypair.PublicKey));
    QUOR_TRY_ASSIGN(events::Event share,
                    ChannelSessionKeyShareEvent(backend, own, ring, content, key_hash));
    out.push_back(std::move(member_event));
    out.push_back(std::move(share));
  }
  return out;
}

}  // namespace quor::construct
