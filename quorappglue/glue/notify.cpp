#include "quorappglue/glue/notify.h"

#include "quorappglue/glue/json_writer.h"
#include "quorappglue/glue/request_scan.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/strconv.h"

#include <charconv>
#include <cstdio>
#include <optional>

namespace quor::glue {
namespace {

// Of the members of a first message, the one a field takes: the one with the field's exact
// key, else the first key (in byte order, as a decoded object orders its keys) equal to it
// without regard to case; of a key given more than once, its last value.
class FieldMember {
 public:
  explicit FieldMember(std::string_view name) : name_(name) {}

  // Offers a member whose key reads `key` (decoded and repaired).
  void Offer(const std::string& key, const ValueSpan& value) {
    if (key == name_) {
      exact_ = value;
    } else if (util::EqualFoldASCII(key, name_) && (!folded_ || key <= folded_key_)) {
      folded_key_ = key;
      folded_ = value;
    }
  }
  // The member the field takes, if any.
  std::optional<ValueSpan> Found() const { return exact_ ? exact_ : folded_; }

 private:
  const std::string_view name_;
  std::optional<ValueSpan> exact_;
  std::string folded_key_;
  std::optional<ValueSpan> folded_;
};

}  // namespace

// The message is read for these two members without decoding the rest: a tokenless
// sender's nesting costs a bit a level, not a tree of it.
Result<WebsocketArgs> DecodeWebsocketArgs(std::string_view message) {
  // The JSON library takes a NUL byte for the end of its input, and the message has always
  // been read so: what follows one does not count.
  message = message.substr(0, message.find('\0'));
  FieldMember token("Token"), session_id("SessionID");
  constexpr size_t kLongestName = std::string_view("SessionID").size();
  std::optional<JSONKind> kind =
      ScanMembers(message, [&](const TextSpan& key, const ValueSpan& value) {
        // A longer key cannot name a field (an escape stands for one byte in six at most).
        if (key.size() > kMostTextBytesPerByte * kLongestName) return;
        const std::string name = ToValidUTF8(DecodeText(message, key));
        token.Offer(name, value);
        session_id.Offer(name, value);
      });
  if (!kind) return Fail("websocket frame is not JSON");
  WebsocketArgs args;
  if (*kind == "invalid") return args;  // null
  if (*kind != "map") return Fail("websocket frame is not a JSON object");
  if (std::optional<ValueSpan> t = token.Found(); t && t->kind != "invalid") {
    if (t->kind != "string") return Fail("websocket frame: Token is not a string");
    std::string text = DecodeText(message, t->text());
    if (IsValidUTF8(text)) {
      args.Token = std::move(text);
    } else {
      args.Token = ToValidUTF8(text);
      util::Zero(text);
    }
  }
  if (std::optional<ValueSpan> id = session_id.Found(); id && id->kind != "invalid") {
    // An integer that fits a signed 64-bit one: no fraction, no exponent.
    const std::string_view number = message.substr(id->begin, id->end - id->begin);
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (id->kind != "float64" || number.find_first_of(".eE") != std::string_view::npos ||
        ec != std::errc() || end != number.data() + number.size()) {
      return Fail("websocket frame: SessionID is not an integer");
    }
    args.SessionID = value;
  }
  return args;
}

void startWebsocketNotifications(WebsocketConn& conn, const util::SecretBytes& token,
                                 SessionRegistry* sessions) {
  Result<WebsocketArgs> args = Fail("no frame");
  if (Result<BodyText> message = conn.ReadMessage(); message) {
    args = DecodeWebsocketArgs(*message);
    util::Zero(std::span<char>(message->data(), message->size()));  // it carries the token
  } else {
    args = Fail(message.error());
  }
  if (!args) {
    // Standard output carries the start line and nothing else: the front end reads it.
    quorlog::Logf("warning: notify: Failed to read websocket frame: %s", args.error().c_str());
    conn.Close();
    return;
  }
  bool ok = token.Equals(args->Token);
  util::Zero(args->Token);
  if (!ok) {
    (void)conn.WriteText("Wrong token");
    conn.Close();
    return;
  }
  // From here on the connection is not closed to make room (unless it has been already).
  if (!conn.TokenShown()) return;
  WebsocketNotificationLoop(conn, args->SessionID, sessions);
}

}  // namespace quor::glue
