#include "testing/loopback/faults.h"

#include "quorlib/events/bucket.h"
#include "quorlib/events/serialize.h"

#include <utility>
#include <vector>

namespace quor::loopback {

Fault Fault::Answer(int status, HeaderList headers, std::string body) {
  Fault f;
  f.kind = Kind::kReply;
  f.reply = Reply{status, std::move(headers), std::move(body)};
  return f;
}

Fault Fault::Delay(std::chrono::milliseconds delay) {
  Fault f;
  f.kind = Kind::kDelay;
  f.delay = delay;
  return f;
}

Fault Fault::Drop() {
  Fault f;
  f.kind = Kind::kDrop;
  return f;
}

Fault Fault::Truncate(size_t keep_body_bytes) {
  Fault f;
  f.kind = Kind::kTruncate;
  f.reply.status = 0;
  f.keep_body_bytes = keep_body_bytes;
  return f;
}

Fault Fault::TruncateReply(Reply reply, size_t keep_body_bytes) {
  Fault f;
  f.kind = Kind::kTruncate;
  f.reply = std::move(reply);
  f.keep_body_bytes = keep_body_bytes;
  return f;
}

Fault Fault::Stall() {
  Fault f;
  f.kind = Kind::kStall;
  return f;
}

Fault Fault::Reshaped(Reshape how) {
  Fault f;
  f.kind = Kind::kReshape;
  f.reshape = how;
  return f;
}

std::string ReshapeBody(const std::string& body, Fault::Reshape how) {
  using R = Fault::Reshape;
  if (auto bucket = events::UnmarshalEventBucket(body, nullptr)) {
    if (how == R::kCutLast && !bucket->empty()) bucket->pop_back();
    if (how == R::kAsOneEvent && !bucket->empty()) return bucket->front().Serialize();
    if (how == R::kSwapFirstTwo && bucket->size() >= 2) std::swap((*bucket)[0], (*bucket)[1]);
    return bucket->Marshal();
  }
  if (auto one = events::DeserializeEvent(body, nullptr); one && how == R::kAsBucket) {
    return events::EventBucket{std::move(*one)}.Marshal();
  }
  return body;
}

std::string_view Fault::Name() const {
  switch (kind) {
    case Kind::kReshape:
      return "reshape";
    case Kind::kReply:
      return "reply";
    case Kind::kDelay:
      return "delay";
    case Kind::kDrop:
      return "drop";
    case Kind::kTruncate:
      return "truncate";
    case Kind::kStall:
      return "stall";
  }
  return "?";
}

std::string ActionKey(std::string_view method, std::string_view path) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    segments.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  std::string key(method);
  key += ' ';
  bool ids = false;  // the segments from here on are ids
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) key += '/';
    if (ids) {
      key += '*';
      continue;
    }
    key += segments[i];
    if (i == 0 && (segments[i] == "rendezvous" || segments[i] == "files")) ids = true;
  }
  return key;
}

void FaultScript::Add(const std::string& action_key, Fault fault) {
  if (fault.times < 1) fault.times = 1;
  queues_[action_key].push_back(std::move(fault));
}

std::optional<Fault> FaultScript::Take(const std::string& action_key) {
  auto it = queues_.find(action_key);
  if (it == queues_.end() || it->second.empty()) return std::nullopt;
  Fault& head = it->second.front();
  Fault taken = head;
  if (--head.times == 0) it->second.pop_front();
  taken.times = 1;
  return taken;
}

size_t FaultScript::Pending() const {
  size_t n = 0;
  for (const auto& [key, queue] : queues_) {
    for (const Fault& f : queue) n += static_cast<size_t>(f.times);
  }
  return n;
}

}  // namespace quor::loopback
