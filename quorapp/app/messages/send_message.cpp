// SendMessage: one message of the user as a signed, encrypted message event at the end of the
// channel's chain of regular messages. The events are built afresh for every attempt inside
// the transport step: a 409 means the chain end moved (a peer's message came first), and the
// next attempt, after a growing wait, chains to whatever the store holds by then. When a
// member has been removed since the channel's newest session key, the bucket begins with a
// new key and its shares, and the message is encrypted with that key.
//
// Once the server has accepted the bucket the message is sent, whatever the local store
// then says: a refused store is logged and noted (StoreRefusals), the call answers the
// message's id and time, and the long poll, which brings the device's own events until it
// acknowledges them, stores the message when the store takes writes again.

#include "quorapp/app/messages/send_message.h"

#include "quorapp/app/app_impl.h"
#include "quorapp/app/local_write.h"
#include "quorapp/app/orgs/rotation.h"
#include "quorapp/app/requests.h"
#include "quorapp/app/store_refusals.h"
#include "quorapp/construct/construct.h"
#include "quorapp/quorapperr/quorapperr.h"
#include "quorapp/quorapphttp/transport/http_task_args.h"
#include "quorapp/serializer/serializer.h"
#include "quorlib/chan/signal.h"
#include "quorlib/events/categories.h"
#include "quorlib/events/serialize.h"
#include "quorlib/pad/pad.h"
#include "quorlib/quorerr/no_rows.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/quortime/duration_text.h"
#include "quorlib/util/canonical.h"
#include "quorlib/util/hex.h"
#include "quorlib/util/idtext.h"
#include "quorlib/util/strconv.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace quor::quorapp {

namespace cb = client_backend;

namespace {

class sendMessageRequest final : public RemoteRequestOf<SentMessage> {
 public:
  sendMessageRequest(ReplyChan<SentMessage> reply, std::shared_ptr<Clock> clock,
                     std::shared_ptr<StoreRefusals> refusals, Bytes org, Bytes channel,
                     std::string text, std::optional<nlohmann::json> other,
                     std::vector<apptypes::LabeledAttachmentPubID> attachments,
                     std::vector<Bytes> notify)
      : RemoteRequestOf(std::move(reply)),
        clock_(std::move(clock)),
        refusals_(std::move(refusals)),
        orgHashID(std::move(org)),
        channelHashID(std::move(channel)),
        plainTextMessage(std::move(text)),
        otherData(std::move(other)),
        labeledAttachmentPubIDs(std::move(attachments)),
        pushNotifyAccountHashIDs(std::move(notify)) {}

  std::string Name() const override { return "SendMessage"; }

  bool LocalRead(const dispatch::DispatcherInternal& internal) override {
    if (plainTextMessage.size() > kMaxMessageBytes) {
      Reply(Failf("Message too long (%d bytes). Limit is %d bytes.",
                  static_cast<int>(plainTextMessage.size()), static_cast<int>(kMaxMessageBytes)));
      return false;
    }
    auto org = internal.Backend->FindOrgRowByHash(orgHashID);
    if (!org) {
      Reply(Fail(org.error().Wrapf("FindOrgByHash(0x%s)", util::HexLower(orgHashID).c_str())));
      return false;
    }
    orgServerHint = (*org)->Server_hint;
    return true;
  }

  // The collision loop: an attempt answered 409 is repeated after n × the collision delay
  // (0, 100, 200 ms, ...), until a reply of another status, an error, the halt (Halting),
  // the kMaxCollisionAttempts-th 409 in a row, or a 409 while the store's refusal of what
  // the server holds stands: the next attempt could only chain to the end the long poll
  // brings, and the store does not take it, so the send fails with the store's error.
  Result<apptypes::HTTPResponse> TransportRequest(
      const dispatch::DispatcherInternal& internal) override {
    for (int n = 0;; ++n) {
      Result<apptypes::HTTPResponse> reply = sendOneHTTPRequest(internal);
      if (!reply || reply->StatusCode != 409) return reply;
      CloseBody(*reply);
      std::string text(kNoErrorMessage);
      if (auto it = reply->Headers.find("Error-Message");
          it != reply->Headers.end() && !it->second.empty()) {
        text = it->second.front();
      }
      if (std::optional<Error> refused = refusals_->Standing()) {
        return Fail(refused->WithText(
            Sprintf("SendMessage: %s #%d, and the store refused what the server holds: %s",
                    text.c_str(), n + 1, refused->c_str())));
      }
      if (n + 1 >= kMaxCollisionAttempts) {
        return Failf("SendMessage: chain end still moving after %d attempts: %s", n + 1,
                     text.c_str());
      }
      const std::chrono::nanoseconds wait = n * kMessageCollisionDelay;
      quorlog::Logf("warning: %s: %s #%d, retrying after %s", Name().c_str(), text.c_str(), n + 1,
                    quortime::DurationString(wait).c_str());
      Timer timer = clock_->After(wait);
      if (WaitAny({internal.Halt, timer.Token()}) == 0u) return Fail(quorapperr::Halting);
    }
  }

  void LocalWrite(const dispatch::DispatcherInternal& internal,
                  apptypes::HTTPResponse reply) override {
    Reply(LocalWriteReply<SentMessage>(reply, [&] { return sendMessageOK(internal, reply); }));
  }

 private:
  // One attempt: a new bucket, its extra hints, one foreground task.
  Result<apptypes::HTTPResponse> sendOneHTTPRequest(const dispatch::DispatcherInternal& internal) {
    cb::ClientBackend& store = *internal.Backend;
    const std::string pushNotifications =
        util::Base64Std(util::JoinStringToBeSigned(pushNotifyAccountHashIDs));
    if (auto built = genEvents(store); !built) return Fail(built.error().Wrap("genEvents"));

    // Hold the hint sources while the task runs.
    std::vector<std::shared_ptr<quorhints::GetHasherGetServerHinter>> hints;
    const events::Event& message = eventBucket.back();
    if (!message.Header.PrevHash.empty()) {
      auto prev = store.FindMessageByHash(message.Header.PrevHash, channelHashID);
      if (!prev) return Fail(prev.error().Wrap("FindMessageByHash"));
      hints.push_back(*prev);
    }
    for (const Bytes& account : pushNotifyAccountHashIDs) {
      auto row = store.FindAccountByHash(account);
      if (!row) {
        return Fail(row.error().WithText(Sprintf("FindAccountRowByHash 0x%s failed %s",
                                                 util::HexLower(account).c_str(),
                                                 row.error().c_str())));
      }
      hints.push_back(*row);
    }

    transport::HTTPTaskArgs args;
    args.API = "send-message";
    args.Method = "POST";
    args.OrgHashID = orgHashID;
    args.OrgServerHint = orgServerHint;
    args.ChannelHashID = channelHashID;
    args.ChannelServerHint = channelServerHint;
    args.EventBucket = eventBucket;
    args.ExtraHeaders = {{"Push-Notifications", pushNotifications}};
    for (const auto& h : hints) args.ExtraHints.push_back(h.get());
    args.Backend = &store;
    return internal.Transporter->NewForegroundTask(args);
  }

  // The bucket of one attempt, from the store as it is now: the rotation when one is due,
  // then the message.
  Result<void> genEvents(cb::ClientBackend& store) {
    eventBucket.clear();
    auto channel = store.FindChannelRowByHash(channelHashID);
    if (!channel) {
      return Fail(channel.error().Wrapf("FindChannelByHash(0x%s)",
                                        util::HexLower(channelHashID).c_str()));
    }
    channelServerHint = (*channel)->Server_hint;
    auto rotate = store.NeedKeyRotation(**channel);
    if (!rotate) return Fail(rotate.error().Wrap("NeedKeyRotation()"));

    std::shared_ptr<symmetric::SymmetricKey> sessionKey;
    Bytes parent;
    if (*rotate) {
      auto rotation = rotateChannelSessionKey(store);
      if (!rotation) return Fail(rotation.error().Wrap("rotateChannelSessionKey()"));
      sessionKey = std::make_shared<symmetric::SymmetricKey>(std::move(rotation->key));
      parent = eventBucket.front().Footer.Hash;
    } else {
      auto keyRow = store.LatestSessionKeyRow(**channel);
      if (!keyRow) return Fail(keyRow.error().Wrap("LatestSessionKeyRow()"));
      auto share = store.SessionKeyShare(**keyRow);
      if (!share) return Fail(share.error().Wrap("SessionKeyShare()"));
      auto key = store.SessionKey(**share);
      if (!key) {
        return Fail(key.error().Wrapf("loadSessionKey(0x%s)",
                                      util::HexLower(channelHashID).c_str()));
      }
      sessionKey = *key;
      parent = (*keyRow)->Id;
    }

    std::optional<nlohmann::json> members = otherData;
    QUOR_TRY_ASSIGN(std::vector<Bytes> attachmentHashes, addAttachments(store, members));

    auto content = prepareContent(members, *sessionKey);
    if (!content) return Fail(content.error().Wrap("prepareContent"));
    auto keyRing = store.MyKeyRingRow();
    if (!keyRing) return Fail(keyRing.error().Wrap("MyKeyRingRow"));
    QUOR_TRY_ASSIGN(Bytes prev, getLatestMessageHashID(store));
    auto account = store.ParentRow(**keyRing);
    if (!account) return Fail(account.error().Wrap("keyRingRow.ParentRow()"));
    auto knowledge = store.ChainKnowledge(**channel, category, **account);
    if (!knowledge) return Fail(knowledge.error().Wrap("ChainKnowledge()"));
    auto message = construct::MessageEvent(store, (*keyRing)->Id, category, *knowledge, *content,
                                           std::move(attachmentHashes), parent, prev);
    if (!message) return Fail(message.error().Wrap("constructMessageEvent"));
    eventBucket.push_back(std::move(*message));
    return {};
  }

  // The rotation at the head of the bucket; the new key.
  Result<Rotation> rotateChannelSessionKey(cb::ClientBackend& store) {
    quorlog::Logf("rotateChannelSessionKey start");
    return buildChannelKeyRotation(store, Name(), orgHashID, channelHashID, eventBucket);
  }

  // The decoded ids of the attachments, in order; with at least one attachment, `members`
  // (created when absent) gets "Attachments": the standard base64 of the JSON array of the
  // attachments' rows with their labels.
  Result<std::vector<Bytes>> addAttachments(cb::ClientBackend& store,
                                            std::optional<nlohmann::json>& members) {
    std::vector<Bytes> hashes;
    if (labeledAttachmentPubIDs.empty()) return hashes;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    auto bytesOrNull = [](const Bytes& b) -> nlohmann::ordered_json {
      if (b.empty()) return nullptr;
      return util::Base64Std(b);
    };
    for (const apptypes::LabeledAttachmentPubID& labeled : labeledAttachmentPubIDs) {
      auto id = util::IDFromStr64(labeled.AttachmentPubID);
      if (!id) {
        return Fail(id.error().Wrapf("decoding attachment id %s as URL-safe base64",
                                     util::Quote(labeled.AttachmentPubID).c_str()));
      }
      auto row = store.FindAttachmentRowByHash(*id);
      if (!row) return Fail(row.error().Wrap("FindAttachmentRowByHash"));
      const cb::AttachmentRow& a = **row;
      nlohmann::ordered_json entry = nlohmann::ordered_json::object();
      entry["Id"] = util::Base64Std(a.Id);
      entry["Creation_time"] = a.Creation_time;
      entry["Ciphertext_length"] = a.Ciphertext_length;
      entry["Ciphertext_digest"] = bytesOrNull(a.Ciphertext_digest);
      entry["Ciphertext_mac"] = bytesOrNull(a.Ciphertext_mac);
      entry["Encryption_key"] = bytesOrNull(a.Encryption_key);
      entry["FileName"] = labeled.FileName;
      list.push_back(std::move(entry));
      hashes.push_back(std::move(*id));
    }
    std::string encoded;
    try {
      encoded = list.dump();
    } catch (const std::exception& e) {
      return Failf("json.Marshal of the attachments failed: %s", e.what());
    }
    if (!members || members->is_null()) members = nlohmann::json::object();
    if (!members->is_object()) return Fail("other data is not a JSON object");
    (*members)["Attachments"] = util::Base64Std(Bytes(encoded.begin(), encoded.end()));
    return hashes;
  }

  // The encrypted, padded body: version 3 over `members` with "Text" when there are
  // members (an empty map counts), else version 2 over the text.
  Result<Bytes> prepareContent(std::optional<nlohmann::json>& members,
                               const symmetric::SymmetricKey& key) {
    std::unique_ptr<serializer::Serializer> encoder;
    if (members) {
      if (members->is_null()) members = nlohmann::json::object();
      if (!members->is_object()) return Fail("other data is not a JSON object");
      (*members)["Text"] = plainTextMessage;
      QUOR_TRY_ASSIGN(encoder, serializer::NewJSONSerializer(*members));
    } else {
      encoder = serializer::NewUtf8Serializer(plainTextMessage);
    }
    quorlog::Logf("debug: %s: serializer version = %d", Name().c_str(),
                  static_cast<int>(encoder->Version()));
    auto body = encoder->Serialize();
    if (!body) return Fail(body.error().WithText("encoder.Serialize: " + body.error().Text()));
    auto padded = pad::PadPlaintext(*body);
    if (!padded) return Fail(padded.error().WithText("padPlaintext: " + padded.error().Text()));
    auto sealed = key.Encrypt(*padded);
    if (!sealed) return Fail(sealed.error().Wrap("sessionKey.Encrypt"));
    return std::move(*sealed);
  }

  // The hash of the channel's newest stored message of the category; empty when there is
  // none. Any other failure of the lookup fails the attempt, so that no message goes out
  // without its predecessor.
  Result<Bytes> getLatestMessageHashID(cb::ClientBackend& store) {
    auto latest = store.LatestMessageInChannelForCategory(channelHashID, category);
    if (latest) return (*latest)->Id;
    if (quorerr::IsNotFound(latest.error())) return Bytes();
    quorlog::Logf("Error getting latest: %s", latest.error().c_str());
    return Fail(latest.error().WithText("Error getting latest: " + latest.error().Text()));
  }

  // Status 200: the server's copies of the bucket sent last, event by event. From here the
  // message is sent: a store that refuses the bucket is logged and noted, and the result
  // stands.
  Result<SentMessage> sendMessageOK(const dispatch::DispatcherInternal& internal,
                                    apptypes::HTTPResponse& reply) {
    QUOR_TRY_ASSIGN(Bytes body, ReadResponseBody(reply));
    events::EventBucket server;
    if (auto bucket = events::UnmarshalEventBucket(body, internal.Backend.get())) {
      server = std::move(*bucket);
    } else if (auto one = events::DeserializeEvent(body, internal.Backend.get())) {
      server.push_back(std::move(*one));
    } else {
      return Failf("UnmarshalEventBucket and DeserializeEvent failed: %s / %s",
                   bucket.error().c_str(), one.error().c_str());
    }
    if (server.size() != eventBucket.size()) {
      return Failf("Wrong number of events in Bucket %d!=%d", static_cast<int>(eventBucket.size()),
                   static_cast<int>(server.size()));
    }
    for (size_t i = 0; i < eventBucket.size(); ++i) {
      if (server[i].Footer.Hash != eventBucket[i].Footer.Hash) {
        return Fail("Unexpected event received");
      }
    }
    for (size_t i = 0; i < eventBucket.size(); ++i) {
      eventBucket[i].Header.Auxiliary.ServerHint = server[i].Header.Auxiliary.ServerHint;
      eventBucket[i].Header.Auxiliary.ServerCreationTime =
          server[i].Header.Auxiliary.ServerCreationTime;
    }
    const events::Event& message = eventBucket.back();
    StoreAccepted(internal, eventBucket, {Name(), "message", message.Footer.Hash, *refusals_});
    return SentMessage{message.Footer.Hash, message.Header.Auxiliary.ServerCreationTime};
  }

  std::shared_ptr<Clock> clock_;
  std::shared_ptr<StoreRefusals> refusals_;
  Bytes orgHashID, orgServerHint, channelHashID, channelServerHint;
  const events::MessageCategory category = events::MessageCategoryRegular;
  std::string plainTextMessage;
  events::EventBucket eventBucket;
  std::optional<nlohmann::json> otherData;
  std::vector<apptypes::LabeledAttachmentPubID> labeledAttachmentPubIDs;
  std::vector<Bytes> pushNotifyAccountHashIDs;
};

}  // namespace

Result<SentMessage> quorAppImpl::SendMessage(
    const Bytes& org_id, const Bytes& channel_id, const std::string& text,
    const nlohmann::json* other_data,
    const std::vector<apptypes::LabeledAttachmentPubID>& attachments,
    const std::vector<Bytes>& notify_account_ids) {
  std::optional<nlohmann::json> other;
  if (other_data != nullptr) other = *other_data;
  return SubmitRemote<sendMessageRequest>(*this, "SendMessage", [&](auto reply) {
    return new sendMessageRequest(std::move(reply), clock_, storeRefusals_, org_id, channel_id,
                                  text, std::move(other), attachments, notify_account_ids);
  });
}

}  // namespace quor::quorapp
