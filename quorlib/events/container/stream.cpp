// The container stream: writing and reading.

#include "quorlib/events/container/container.h"
#include "quorlib/events/serialize.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/canonical.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quor::container {
namespace {

constexpr std::string_view kMarker = "c";
constexpr std::string_view kSectionHint = "hint";
constexpr std::string_view kSectionBytes = "bytes";
constexpr std::string_view kSectionEvent = "event";
constexpr std::string_view kSectionEnd = "end";

Result<void> WriteMarker(Writer& w, std::string_view section) {
  return w.Write(util::JoinStringToBeSigned({kMarker, section}));
}

using Record = std::span<const BytesView>;

bool IsMarker(Record record) { return record.size() == 2 && record[0] == kMarker; }

// The records of a stream one by one, as ReadOneArray reads them. A stream held in memory
// is read in place: a record's parts are views into the stream's bytes, which stay put
// until the stream is closed. Otherwise the parts are read out into buffers of this
// object. A record lives until the next Next.
class Records {
 public:
  explicit Records(util::Reader& stream) : stream_(stream) {}

  Result<Record> Next() {
    if (const std::optional<BytesView> held = stream_.Held()) {
      size_t size = 0;
      if (util::PeekOneArray(*held, views_, size)) {
        stream_.Consume(size);
        return Record(views_);
      }
      // Refused in place: the stream reader gives the error and consumes as it does.
    }
    QUOR_TRY_ASSIGN(owned_, util::ReadOneArray(stream_));
    views_.assign(owned_.begin(), owned_.end());
    return Record(views_);
  }

 private:
  util::Reader& stream_;
  std::vector<BytesView> views_;
  std::vector<Bytes> owned_;
};

// Untrusted bytes in a log line: printable ASCII kept, everything else "?", at most 80.
std::string Printable(BytesView b) {
  std::string out;
  for (char c : b.substr(0, 80)) out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  if (b.size() > 80) out += "...";
  return out;
}

// Adds the (key, value) pairs after the skipped first part.
template <class Add>
Result<void> AddPairs(Record record, Add add) {
  if (record.size() % 2 != 1) {
    return Failf("Wrong number of values: %zu", record.size());
  }
  for (size_t i = 1; i + 1 < record.size(); i += 2) add(record[i], record[i + 1]);
  return Ok();
}

class Reading {
 public:
  Reading(Container& c, events::Backend* backend) : c_(c), backend_(backend) {}

  // One data record of `section`.
  Result<void> addFieldData(std::string_view section, Record record) {
    if (section == kSectionHint) {
      return AddPairs(record, [&](BytesView k, BytesView v) { c_.ServerHints.Add(k, v); });
    }
    if (section == kSectionBytes) {
      return AddPairs(record, [&](BytesView k, BytesView v) {
        c_.BytesData.insert_or_assign(std::string(k), Bytes(v));
      });
    }
    if (section == kSectionEvent) {
      ++event_records_;
      auto ev = events::DeserializeEventFromArrays(record, backend_);
      if (!ev) {
        // Skipped, but not without trace.
        quorlog::Logf("warning: container: skipping event record %zu (%s) that failed to parse: %s",
                      event_records_, record.empty() ? "" : Printable(record[0]).c_str(),
                      Printable(ev.error().Text()).c_str());
        return Ok();
      }
      c_.EventBucket.push_back(std::move(*ev));
    }
    return Ok();  // unknown sections are ignored
  }

 private:
  Container& c_;
  events::Backend* backend_;
  size_t event_records_ = 0;
};

Result<Container> ReadLegacy(Record record, events::Backend* backend) {
  Container c;
  if (auto ev = events::DeserializeEventFromArrays(record, backend)) {
    c.EventBucket.push_back(std::move(*ev));
    return c;
  }
  for (BytesView serialized : record) {
    auto ev = events::DeserializeEvent(serialized, backend);
    if (!ev) return Fail(ev.error().Wrap("DeserializeEvent"));
    c.EventBucket.push_back(std::move(*ev));
  }
  return c;
}

}  // namespace

Result<void> Container::Marshal(Writer& w) const {
  if (!ServerHints.empty()) {
    QUOR_TRY(WriteMarker(w, kSectionHint));
    std::vector<BytesView> parts{BytesView()};
    for (const auto& [hash, hint] : ServerHints.entries()) {
      parts.push_back(hash);
      parts.push_back(hint);
    }
    QUOR_TRY(w.Write(util::JoinStringToBeSigned(parts)));
  }
  if (!BytesData.empty()) {
    QUOR_TRY(WriteMarker(w, kSectionBytes));
    std::vector<BytesView> parts{BytesView()};
    for (const auto& [name, value] : BytesData) {
      parts.push_back(name);
      parts.push_back(value);
    }
    QUOR_TRY(w.Write(util::JoinStringToBeSigned(parts)));
  }
  if (!EventBucket.empty()) {
    QUOR_TRY(WriteMarker(w, kSectionEvent));
    for (const auto& ev : EventBucket) QUOR_TRY(w.Write(ev.Serialize()));
  }
  return WriteMarker(w, kSectionEnd);
}

Bytes Container::MarshalToBytes() const {
  BytesWriter w;
  (void)Marshal(w);  // a BytesWriter never fails
  return w.Take();
}

Result<Container> Unmarshal(util::Reader& stream, events::Backend* backend) {
  Records records(stream);
  auto first = records.Next();
  if (!first) {
    if (first.error() == util::EndOfStream) return Fail(first.error());
    return Fail(first.error().Wrap("ReadOneArray"));
  }
  if (!IsMarker(*first)) return ReadLegacy(*first, backend);

  Container c;
  Reading reading(c, backend);
  std::string section((*first)[1]);
  while (section != kSectionEnd) {
    auto record = records.Next();
    if (!record) return Fail(record.error().Wrap("ReadOnArray"));
    if (IsMarker(*record)) {
      section.assign((*record)[1]);
      continue;
    }
    auto added = reading.addFieldData(section, *record);
    if (!added) return Fail(added.error().Wrap("addFieldData"));
  }
  return c;
}

}  // namespace quor::container
