#include "quorapp/client_backend/ingest/container_storer.h"

#include "quorapp/client_backend/hex_text.h"
#include "quorapp/client_backend/ingest/mapping.h"
#include "quorapp/client_backend/ingest/sig_checks.h"
#include "quorapp/client_backend/retention/retention.h"
#include "quorlib/events/bucket.h"
#include "quorlib/events/message.h"
#include "quorlib/events/message_deletion.h"
#include "quorlib/events/session_key.h"

namespace quor::client_backend {
namespace {

quorerr::StoreEventError eventError(size_t index, const events::Event& event, const Error& err) {
  quorerr::StoreEventError e;
  e.Index = static_cast<int64_t>(index);
  e.EventType = std::string(event.EventType());
  e.HashID = event.Footer.Hash;
  e.ServerHint = event.Header.Auxiliary.ServerHint;
  e.ErrorMessage = err.Text();
  e.Cause = err;
  return e;
}

// Stores a mapped row. A retention policy's row and the channel setting it makes go into
// the write together, or neither does.
Result<bool> storeMappedRow(ClientBackend& store, WriteTx& tx, std::shared_ptr<Row> row,
                            std::map<Bytes, Bytes>& cskParent) {
  auto* policy = rowAs<ChannelRetentionPolicyRow>(*row);
  BackendInternals internals(store);
  if (policy == nullptr) return internals.storeRow(tx, std::move(row));
  QUOR_TRY_ASSIGN(Bytes channel, getChannelFromSessionKey(policy->Parent, store, cskParent));
  return internals.retention().SetRetentionPolicyWithRow(
      tx, channel, policy->Category, RetentionPolicy{policy->Max_days, policy->Max_messages},
      [&] { return internals.storeRow(tx, row); });
}

}  // namespace

std::expected<std::unique_ptr<ContainerStorer>, quorerr::StoreEventError> ContainerStorer::New(
    ClientBackend& store, std::span<const events::Event> events) {
  events::EventBucket batch(events.begin(), events.end());
  batch.Dedup();
  std::unique_ptr<ContainerStorer> storer(new ContainerStorer(store));
  for (size_t i = 0; i < batch.size(); ++i) {
    batch[i].SetBackend(&store);
    if (auto prepared = storer->prepareEvent(batch[i]); !prepared) {
      return std::unexpected(eventError(i, batch[i], prepared.error().Wrap("prepareEvent()")));
    }
  }
  return storer;
}

Result<void> ContainerStorer::prepareEvent(const events::Event& event) {
  // The channel of a message or deletion, from its session key: one of the batch, or a
  // stored one.
  auto channelFromCsk = [&](BytesView session_key) -> Result<Bytes> {
    auto channel = getChannelFromSessionKey(session_key, backend_, cskParent_);
    if (!channel) {
      std::string hex = LowerHex(session_key);
      return Fail(channel.error()
                      .Wrapf("FindChannelSessionKeyRowByHash(%s)", hex.c_str())
                      .Wrapf("channelFromCsk(%s)", hex.c_str()));
    }
    return channel;
  };
  if (const auto* message = event.As<events::EventPartMessage>()) {
    if (auto ok = event.VerifyHash(); !ok) {
      return Fail(ok.error().Wrapf("VerifyHash(%s %s)", std::string(event.EventType()).c_str(),
                                   LowerHex(event.Footer.Hash).c_str()));
    }
    QUOR_TRY_ASSIGN(Bytes channel, channelFromCsk(event.Header.ParentHash));
    channels_.insert(std::move(channel));
    msgs_.push_back(event);
    if (!event.IsSigned()) return Ok();  // an inbound integration message: no signature
    if (message->Category == events::MessageCategoryRegular)
      return addToSignGroups(msgs_.size() - 1);
    alsoVerifySig_.push_back(msgs_.size() - 1);
    return Ok();
  }
  if (event.As<events::EventPartMessageDeletion>() != nullptr) {
    QUOR_TRY_ASSIGN(Bytes channel, channelFromCsk(event.Header.ParentHash));
    channels_.insert(std::move(channel));
  } else if (event.As<events::EventPartChannelSessionKey>() != nullptr) {
    cskParent_[event.Footer.Hash] = event.Header.ParentHash;
  }
  otherEvents_.push_back(event);
  return Ok();
}

Result<void> ContainerStorer::addToSignGroups(size_t index) {
  const events::Event& message = msgs_[index];
  const Bytes& hash = message.Footer.Hash;
  if (signGroups_.contains(hash))
    return Failf("hashChain %s already exists", LowerHex(hash).c_str());

  const Bytes& prev = message.Header.PrevHash;
  auto continued = prev.empty() ? signGroups_.end() : signGroups_.find(prev);
  if (continued == signGroups_.end()) {
    // A new segment, also for a message that forks off a message which is no tip.
    signGroups_[hash][message.Header.AuthorHash] = {index};
    return Ok();
  }
  auto segment = signGroups_.extract(continued);
  addEventToSignList(segment.mapped()[message.Header.AuthorHash], index);
  segment.key() = hash;
  signGroups_.insert(std::move(segment));
  return Ok();
}

void ContainerStorer::addEventToSignList(std::vector<size_t>& list, size_t index) const {
  const auto* part = msgs_[index].As<events::EventPartMessage>();
  switch (part->ChainKnowledge) {
    case events::ChainKnowledgeFull:
      list.clear();
      break;
    case events::ChainKnowledgePartialOwn:
      if (!list.empty()) list.pop_back();
      break;
    default:
      // ChainKnowledgePartial appends. An unknown value is checked like it; the message's
      // verification refuses it later.
      break;
  }
  list.push_back(index);
}

std::vector<const events::Event*> ContainerStorer::allSigChecks() const {
  std::vector<const events::Event*> out;
  for (size_t i : alsoVerifySig_) out.push_back(&msgs_[i]);
  for (const auto& [tip, authors] : signGroups_) {
    for (const auto& [author, list] : authors) {
      for (size_t i : list) out.push_back(&msgs_[i]);
    }
  }
  return out;
}

Result<std::unique_ptr<WriteTx>> ContainerStorer::StartTx() {
  if (channels_.size() > kMaxChannelDbsPerWrite) {
    return Failf("Can't handle %zu attached databases. Max is %zu.", channels_.size(),
                 kMaxChannelDbsPerWrite);
  }
  if (channels_.empty()) return backend_.StartWriteTransaction();
  std::vector<std::string> names;
  names.reserve(channels_.size());
  for (const Bytes& channel : channels_) names.push_back(backend_.channelSchemaName(channel));
  return backend_.StartWriteTransactionWithSetup(
      TransactionManager::attachChannelDbsFactory(std::move(names)));
}

std::expected<void, quorerr::StoreEventError> ContainerStorer::Store(WriteTx& tx) {
  for (size_t i = 0; i < otherEvents_.size(); ++i) {
    if (auto stored = storeEvent(tx, otherEvents_[i], &events::Event::Verify); !stored) {
      return std::unexpected(
          eventError(i, otherEvents_[i], stored.error().Wrap("storeEvent() w/Verify")));
    }
  }

  std::vector<const events::Event*> checks = allSigChecks();
  std::vector<Result<void>> verdicts = checkSignatures(backend_, checks);
  for (size_t i = 0; i < checks.size(); ++i) {
    if (!verdicts[i]) {
      return std::unexpected(
          eventError(i, *checks[i], verdicts[i].error().Wrap("VerifySignature()")));
    }
  }

  for (size_t i = 0; i < msgs_.size(); ++i) {
    auto stored = storeEvent(tx, msgs_[i], &events::Event::VerifyWithoutHashAndSignature);
    if (!stored) {
      return std::unexpected(eventError(
          i, msgs_[i], stored.error().Wrap("storeEvent() w/VerifyWithoutHashAndSignature")));
    }
  }
  return {};
}

Result<void> ContainerStorer::storeEvent(WriteTx& tx, events::Event& event, VerifyStep step) {
  event.SetBackend(&backend_);
  if (auto verified = (event.*step)(); !verified) {
    QUOR_TRY_ASSIGN(bool duplicate, eventIsDuplicate(tx, event));
    if (duplicate) return Ok();
    return Fail(verified.error());
  }
  QUOR_TRY_ASSIGN_WRAP(auto mapped, "getRow", getRow(tx, event));
  if (!mapped.second) return Ok();
  QUOR_TRY_WRAP("storeRow", storeMappedRow(backend_, tx, std::move(mapped.first), cskParent_));
  return Ok();
}

Result<std::pair<std::shared_ptr<Row>, bool>> ContainerStorer::getRow(WriteTx& tx,
                                                                      const events::Event& event) {
  MapContext c{backend_, &tx, cskParent_, MapMode::kStore};
  auto mapped = mapEvent(c, event);
  if (!mapped) {
    return Fail(mapped.error().Wrapf("eventToRow(%s %s)", std::string(event.EventType()).c_str(),
                                     LowerHex(event.Footer.Hash).c_str()));
  }
  return mapped;
}

// Only the row's table and id matter here: the mapping runs without side effects, and a
// failure to derive a row means the event is no duplicate.
Result<bool> ContainerStorer::eventIsDuplicate(WriteTx& tx, const events::Event& event) {
  MapContext c{backend_, &tx, cskParent_, MapMode::kIdentify};
  auto mapped = mapEvent(c, event);
  if (!mapped || !mapped->first || !mapped->second) return false;
  return BackendInternals(backend_).rowIsDuplicate(tx, *mapped->first);
}

}  // namespace quor::client_backend
