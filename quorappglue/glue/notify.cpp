#include "quorappglue/glue/notify.h"

#include "quorappglue/glue/arg_decoder.h"
#include "quorappglue/glue/json_writer.h"
#include "quorlib/quorlog/log.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <limits>

namespace quor::glue {
Result<WebsocketArgs> DecodeWebsocketArgs(std::string_view message) {
  nlohmann::json doc = nlohmann::json::parse(ToValidUTF8(message), nullptr, false);
  if (doc.is_discarded()) return Fail("websocket frame is not JSON");
  WebsocketArgs args;
  if (doc.is_null()) return args;
  if (!doc.is_object()) return Fail("websocket frame is not a JSON object");
  if (const nlohmann::json* token = FindMember(doc, "Token"); token && !token->is_null()) {
    if (!token->is_string()) return Fail("websocket frame: Token is not a string");
    args.Token = token->get<std::string>();
  }
  if (const nlohmann::json* id = FindMember(doc, "SessionID"); id && !id->is_null()) {
    if (id->is_number_integer() && !id->is_number_unsigned()) {
      args.SessionID = id->get<int64_t>();
    } else if (id->is_number_unsigned() &&
               id->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      args.SessionID = static_cast<int64_t>(id->get<uint64_t>());
    } else {
      return Fail("websocket frame: SessionID is not an integer");
    }
  }
  return args;
}

void startWebsocketNotifications(WebsocketConn& conn, const util::SecretBytes& token,
                                 SessionRegistry* sessions) {
  Result<WebsocketArgs> args = Fail("no frame");
  if (Result<std::string> message = conn.ReadMessage(); message) {
    args = DecodeWebsocketArgs(*message);
    util::Zero(*message);  // it carries the token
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
