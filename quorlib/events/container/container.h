#pragma once

// Container: the body of requests to and replies from the messaging server. It holds an
// event list, the server hint of each event hash the receiver may need, and named byte
// fields (plain bytes, numbers, flags, lists or JSON values).
//
// On the wire it is the container stream: canonical arrays written back to back.
//   marker      ["c", section]             starts a section; section "end" ends the container
//   hint data   ["", hash, hint, ...]      entries of ServerHints (section "hint")
//   bytes data  ["", name, value, ...]     entries of BytesData (section "bytes")
//   event       a serialized event itself  one event (section "event")
// A container belongs to the task that builds or reads it; it has no lock.

#include "quorlib/events/bucket.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/quorhints/hints.h"
#include "quorlib/util/bytes.h"
#include "quorlib/util/reader.h"

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor::container {

// Where a container is written: Write takes all of `data` or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<void> Write(BytesView data) = 0;
};

// Appends to a byte string.
class BytesWriter final : public Writer {
 public:
  Result<void> Write(BytesView data) override {
    out_.append(data);
    return Ok();
  }
  const Bytes& bytes() const { return out_; }
  Bytes Take() { return std::move(out_); }

 private:
  Bytes out_;
};

class Container {
 public:
  using BytesMap = std::map<std::string, Bytes, std::less<>>;

  events::EventBucket EventBucket;
  quorhints::ServerHints ServerHints;
  BytesMap BytesData;

  // Writes the container stream: the "hint", "bytes" and "event" sections that are not
  // empty, then the end marker. The first write error stops the writing and is returned.
  Result<void> Marshal(Writer& w) const;
  // Marshal into a byte string (cannot fail).
  Bytes MarshalToBytes() const;

  // True when the container holds no events and no named byte fields (hints do not count).
  bool Empty() const { return EventBucket.empty() && BytesData.empty(); }

  void SetBytes(std::string_view name, BytesView value);
  // (bytes, true) when present, else (empty, false).
  std::pair<Bytes, bool> GetBytes(std::string_view name) const;
  // Stored as the canonical array of the list.
  void SetByteArray(std::string_view name, const std::vector<Bytes>& list);
  // (list, true) when present and a valid canonical array, else (empty, false).
  std::pair<std::vector<Bytes>, bool> GetByteArray(std::string_view name) const;
  // Stored as 8 bytes big-endian.
  void SetUint64(std::string_view name, uint64_t value);
  // (value, true) only when present with exactly 8 bytes, else (0, false).
  std::pair<uint64_t, bool> GetUint64(std::string_view name) const;
  // Stored as one byte, 1 or 0.
  void SetBool(std::string_view name, bool flag);
  // (first byte is 1, present); an empty present field gives (false, true).
  std::pair<bool, bool> GetBool(std::string_view name) const;
  // Stores the JSON encoding of `value`; on an encoder error (such as invalid UTF-8 in a
  // string) returns it and stores nothing. See json_fields.h for typed values.
  Result<void> SetJSON(std::string_view name, const nlohmann::json& value);
  // True when present and decoded into `target`; a decoding failure is logged as
  // "Error unmarshalling JSON: %s" and gives false.
  bool GetJSON(std::string_view name, nlohmann::json& target) const;
  // Adds or replaces an entry of ServerHints.
  void SetHint(BytesView hash, BytesView hint) { ServerHints.Add(hash, hint); }
};

// Reads one container from `stream`, binding `backend` (may be null) to every event read.
// At the end of the stream before the first byte the error is util::EndOfStream itself.
// Errors: "ReadOneArray failed: %s" (first record), "ReadOnArray failed: %s" (any later
// record, also a stream that ends before the end marker), "addFieldData failed: %s"
// (around "Wrong number of values: %v"), "DeserializeEvent failed: %s" (legacy list). A
// failed read returns no container. An event record that fails to parse is skipped with a
// warning line, and the other events, hints and fields still arrive.
//
// A stream whose first record is not a marker is read in the legacy form: one serialized
// event, or one canonical array of serialized events; nothing after that record is read.
// The stream is read record by record without reading ahead, and is left just after the
// end marker.
Result<Container> Unmarshal(util::Reader& stream, events::Backend* backend);

}  // namespace quor::container
