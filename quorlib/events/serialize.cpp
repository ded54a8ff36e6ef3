#include "quorlib/events/serialize.h"

#include "quorlib/events/fields.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/events/kind_table.h"
#include "quorlib/events/wire_form.h"
#include "quorlib/hasher/sha.h"
#include "quorlib/util/canonical.h"

#include <limits>
#include <span>
#include <string>
#include <vector>

namespace quor::events {
namespace {

// The deletion token of a wrapped kind: 24 zero bytes.
constexpr size_t kDeletionTokenSize = 24;

// The parts of an event's signed parts that are made for them, not held by the event.
struct SignedPartTexts {
  Bytes time;
  std::string count;
};

// The signed parts of `ev` in order, as views of `ev`, `w` and `texts`.
void SignedPartViews(const Event& ev, const WireForm& w, SignedPartTexts& texts,
                     std::vector<BytesView>& out) {
  texts.time = EncodeUint64(ev.Header.ClientCreationTime);
  texts.count = std::to_string(w.main.size());
  out.reserve(out.size() + 8 + w.main.size());
  out.push_back(w.kind);
  out.push_back("4");
  out.push_back(ev.Header.PrevHash);
  out.push_back(ev.Header.ParentHash);
  out.push_back(texts.time);
  out.push_back(ev.Header.AuthorHash);
  out.push_back(texts.count);
  for (const Bytes& p : w.main) out.push_back(p);
}

void AppendSignedParts(const Event& ev, const WireForm& w, std::vector<Bytes>& out) {
  SignedPartTexts texts;
  std::vector<BytesView> views;
  SignedPartViews(ev, w, texts, views);
  out.reserve(out.size() + views.size());
  for (BytesView v : views) out.emplace_back(v);
}

// A count part: a decimal integer at the start of the part (after blanks); what follows the
// digits is not examined. "SScanf problem" when there is none or it does not fit.
Result<int64_t> ScanCount(BytesView part) {
  size_t i = 0;
  while (i < part.size() && (part[i] == ' ' || part[i] == '\t')) ++i;
  bool negative = false;
  if (i < part.size() && (part[i] == '+' || part[i] == '-')) negative = part[i++] == '-';
  size_t digits = 0;
  uint64_t v = 0;
  for (; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i, ++digits) {
    v = v * 10 + static_cast<uint64_t>(part[i] - '0');
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail("SScanf problem");
    }
  }
  if (digits == 0) return Fail("SScanf problem");
  return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

// Walks the part list with bounds checks.
class Cursor {
 public:
  explicit Cursor(std::span<const BytesView> parts) : parts_(parts) {}

  // The next part, or ErrDeserializerPaniced when none is left.
  Result<BytesView> Next() {
    if (pos_ >= parts_.size()) return Fail(ErrDeserializerPaniced);
    return parts_[pos_++];
  }
  // A count part read with ScanCount, then the `count` parts after it; the count must be at
  // least `min` and no more parts than are left.
  Result<std::span<const BytesView>> Counted(int64_t min) {
    QUOR_TRY_ASSIGN(BytesView count_part, Next());
    QUOR_TRY_ASSIGN(int64_t count, ScanCount(count_part));
    if (count < min || static_cast<uint64_t>(count) > parts_.size() - pos_) {
      return Fail(ErrDeserializerPaniced);
    }
    auto group = parts_.subspan(pos_, static_cast<size_t>(count));
    pos_ += static_cast<size_t>(count);
    return group;
  }

 private:
  std::span<const BytesView> parts_;
  size_t pos_ = 0;
};

}  // namespace

WireForm MakeWireForm(const Event& event, bool with_aux) {
  const EventPartMain& part = *event.MainPart;
  auto category = part.encapsulateAsMessageCategory();
  if (!category) {
    WireForm w{part.eventType(), part.partsAsByteArrays(), {}};
    if (with_aux) w.aux = part.auxiliaryAsByteArrays();
    return w;
  }
  // The wrapping message: category, an empty attachment list, the deletable content hash
  // and chain knowledge "partial"; the inner main parts travel as plain content.
  Bytes content = util::JoinStringToBeSigned(part.partsAsByteArrays());
  Bytes token(kDeletionTokenSize, '\0');
  Bytes deletable = hasher::Sha256Bytes(util::JoinStringToBeSigned({content, token}));
  WireForm w{kinds::EventPartMessage, {}, {}};
  w.main.push_back(EncodeUint16(*category));
  AppendList(w.main, {});
  w.main.push_back(std::move(deletable));
  AppendChainKnowledge(w.main, ChainKnowledgePartial);
  if (with_aux) {
    w.aux.push_back(std::move(content));
    w.aux.push_back(std::move(token));
  }
  return w;
}

Bytes JoinSignedPartsAnd(const Event& event, BytesView last) {
  WireForm w = MakeWireForm(event, false);
  SignedPartTexts texts;
  std::vector<BytesView> parts;
  SignedPartViews(event, w, texts, parts);
  parts.push_back(last);
  return util::JoinStringToBeSigned(std::span<const BytesView>(parts));
}

std::vector<Bytes> Event::PartsAsByteArrays() const {
  std::vector<Bytes> out;
  AppendSignedParts(*this, MakeWireForm(*this, false), out);
  return out;
}

Bytes Event::Serialize() const {
  WireForm w = MakeWireForm(*this, true);
  std::vector<Bytes> parts;
  parts.reserve(7 + w.main.size() + 6 + w.aux.size());
  AppendSignedParts(*this, w, parts);
  parts.emplace_back("2");
  parts.push_back(Header.Auxiliary.ServerHint);
  parts.push_back(EncodeUint64(Header.Auxiliary.ServerCreationTime));
  parts.push_back(std::to_string(w.aux.size()));
  for (auto& a : w.aux) parts.push_back(std::move(a));
  parts.push_back(Footer.Signature);
  parts.push_back(Footer.Hash);
  return util::JoinStringToBeSigned(parts);
}

Result<Event> Event::Decapsulate() const {
  QUOR_TRY_ASSIGN(std::optional<Event> unwrapped, DecapsulateIfWrapped());
  if (!unwrapped) return *this;
  return std::move(*unwrapped);
}

Result<std::optional<Event>> Event::DecapsulateIfWrapped() const {
  if (!MainPart->canDecapsulate()) return std::nullopt;
  auto inner = MainPart->decapsulateMainPart();
  if (!inner) return Fail(inner.error().Wrap("decapsulateMainPart"));
  if (*inner == MainPart) return std::nullopt;
  std::optional<Event> out(*this);
  out->MainPart = std::move(*inner);
  return out;
}

Result<Event> DeserializeEvent(BytesView data, Backend* backend) {
  QUOR_TRY_ASSIGN(auto parts, util::SplitStringToBeSigned(data));
  return DeserializeEventFromArrays(parts, backend);
}

Result<Event> DeserializeEventFromArrays(const std::vector<Bytes>& parts, Backend* backend) {
  std::vector<BytesView> views(parts.begin(), parts.end());
  return DeserializeEventFromArrays(std::span<const BytesView>(views), backend);
}

Result<Event> DeserializeEventFromArrays(std::span<const BytesView> parts, Backend* backend) {
  Cursor c(parts);
  QUOR_TRY_ASSIGN(BytesView kind, c.Next());
  EventPartNewFunc parse = FindEventPartNewFunc(kind);
  if (parse == nullptr) {
    return Fail(Error::New("Event not found: " + Bytes(kind)));
  }

  QUOR_TRY_ASSIGN(auto head, c.Counted(4));
  auto client_time = DecodeUint64(head[2]);
  if (!client_time) return Fail(ErrDeserializerPaniced);
  EventHeader header{Bytes(head[0]), Bytes(head[1]), *client_time, Bytes(head[3]), {}};

  QUOR_TRY_ASSIGN(auto main_parts, c.Counted(0));
  QUOR_TRY_ASSIGN(std::shared_ptr<EventPartMain> main, parse(main_parts));

  QUOR_TRY_ASSIGN(auto head_aux, c.Counted(2));
  header.Auxiliary.ServerHint = Bytes(head_aux[0]);
  auto server_time = DecodeUint64(head_aux[1]);
  if (!server_time) return Fail(ErrDeserializerPaniced);
  header.Auxiliary.ServerCreationTime = *server_time;

  QUOR_TRY_ASSIGN(auto aux, c.Counted(0));
  QUOR_TRY(main->deserializeAuxiliary(aux));

  QUOR_TRY_ASSIGN(BytesView signature, c.Next());
  QUOR_TRY_ASSIGN(BytesView hash, c.Next());

  return Event(std::move(main), std::move(header), EventFooter{Bytes(signature), Bytes(hash)},
               backend);
}

}  // namespace quor::events
