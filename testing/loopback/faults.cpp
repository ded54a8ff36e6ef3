/*
 * Builds scripted outcomes, queues them per action and edits replies for the reshaping kind. Each
 * factory sets a kind and the fields that kind uses. ActionKey reduces a request's method and path
 * to a queue key, and FaultScript::Take hands out that queue's head, one use at a time. Carrying
 * an outcome out is left to the caller.
 */
#include "testing/loopback/faults.h"

#include "quorlib/util/canonical.h"

#include <algorithm>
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
  // Status 0 selects the real handler's reply; the default of 200 would pass for a scripted empty
  // reply.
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

Fault Fault::Hold() {
  Fault f;
  f.kind = Kind::kHold;
  return f;
}

Fault Fault::Lose(std::function<void()> call) {
  Fault f;
  f.kind = Kind::kLose;
  f.call = std::move(call);
  return f;
}

Fault Fault::CallAfter(std::function<void()> call) {
  Fault f;
  f.kind = Kind::kCallAfter;
  f.call = std::move(call);
  return f;
}

Fault Fault::Stall() {
  Fault f;
  f.kind = Kind::kStall;
  return f;
}

Fault Fault::Reshaped(Reshape reshape) {
  Fault f;
  f.kind = Kind::kReshape;
  f.reshape = std::move(reshape);
  return f;
}

Reply ApplyReshape(const Reshape& shape, Reply reply) {
  const bool events = shape.keep_events || !shape.replace_events.empty() ||
                      !shape.append_events.empty() || shape.first_event_alone;
  if (events) {
    auto views = util::SplitStringToBeSigned(reply.body);
    // The body counts as a bucket only if joining its parts gives back the same bytes; otherwise
    // it stays untouched.
    if (views && util::JoinStringToBeSigned(*views) == reply.body) {
      std::vector<Bytes> parts(views->begin(), views->end());
      // Without this test, a count above the bucket's size would make resize pad it with empty
      // events.
      if (shape.keep_events && *shape.keep_events < parts.size()) {
        parts.resize(*shape.keep_events);
      }
      for (const auto& [place, event] : shape.replace_events) {
        // Places are checked after the cut: with two events kept, a replacement for place 2 is
        // ignored.
        if (place < parts.size()) parts[place] = event;
      }
      for (const Bytes& event : shape.append_events) parts.push_back(event);
      reply.body = shape.first_event_alone && !parts.empty() ? parts.front()
                                                               : util::JoinStringToBeSigned(parts);
    }
  }
  auto drop = [&](std::string_view name) {
    // Names are compared exactly as written, case included, unlike in HeaderValues.
    std::erase_if(reply.headers, [&](const auto& h) { return h.first == name; });
  };
  for (const std::string& name : shape.remove_headers) drop(name);
  for (const auto& [name, value] : shape.set_headers) {
    drop(name);
    reply.headers.emplace_back(name, value);
  }
  return reply;
}

std::string_view Fault::Name() const {
  switch (kind) {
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
    case Kind::kHold:
      return "hold";
    case Kind::kReshape:
      return "reshape";
    case Kind::kLose:
      return "lose";
    case Kind::kCallAfter:
      return "call-after";
  }
  return "?";
}

std::string ActionKey(std::string_view method, std::string_view path) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  // The "<=" keeps an empty last segment: "a/" gives "a" and "".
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
  // Take and Pending rely on a count of at least 1; a negative one would turn huge in Pending's
  // cast.
  if (fault.times < 1) fault.times = 1;
  queues_[action_key].push_back(std::move(fault));
}

std::optional<Fault> FaultScript::Take(const std::string& action_key) {
  auto it = queues_.find(action_key);
  // A queue stays in the map once emptied, so finding the key does not mean there is a head.
  if (it == queues_.end() || it->second.empty()) return std::nullopt;
  Fault& head = it->second.front();
  if (head.times <= 1) {
    // Its last use: moved out rather than copied (a reply may carry a large body).
    Fault taken = std::move(head);
    it->second.pop_front();
    taken.times = 1;
    return taken;
  }
  // More uses remain, so the head is copied: with times 3, the caller gets a copy with times 1 and
  // the queue keeps 2.
  Fault taken = head;
  --head.times;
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
