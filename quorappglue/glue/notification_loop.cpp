#include "quorappglue/glue/json_writer.h"
#include "quorappglue/glue/notification_methods.h"
#include "quorappglue/glue/notify.h"
#include "quorappglue/glue/changes.h"
#include "quorlib/chan/any_of.h"
#include "quorlib/quorlog/log.h"

#include <nlohmann/json.hpp>

namespace quor::glue {

std::optional<TakenNotification> TakeNotification(SessionRegistry& registry,
                                                  const Session& session,
                                                  std::stop_token stop) {
  std::optional<quorapp::NotifyChan> queue = registry.WaitNotifier(session, stop);
  if (!queue) return std::nullopt;
  std::optional<client_backend::Notification> item = (*queue)->Receive(stop);
  if (!item) return std::nullopt;
  Result<nlohmann::ordered_json> converted = ConvertNotification(session.Glue(), *item);
  return TakenNotification{std::move(*queue), std::move(*item), std::move(converted)};
}

Result<nlohmann::json> WaitForNotificationArgs::Run(CallContext& ctx) {
  if (ctx.registry == nullptr) return Fail("Unknown session");
  std::optional<TakenNotification> taken;
  bool hung_up = false;
  {
    // The wait also ends when the client hangs up (a page reload, an aborted fetch), so that
    // an abandoned call does not keep its connection's slot.
    HangUpWatch watch = ctx.client.watch ? ctx.client.watch() : HangUpWatch();
    AnyOf stop{ctx.stop, watch.Token()};
    taken = TakeNotification(*ctx.registry, *ctx.session, stop.Token());
    hung_up = watch.Token().stop_requested();
  }
  if (!taken && hung_up && !ctx.stop.stop_requested()) {
    quorlog::Log("debug: WaitForNotification: the client has gone while the call waited");
    return Fail("WaitForNotification: the client has gone");
  }
  if (!taken) return Fail("WaitForNotification: the server is stopping");
  if (hung_up || (ctx.client.gone && ctx.client.gone())) {
    taken->PutBack();
    quorlog::Log("WaitForNotification: the client has gone; its notification goes back to the queue");
    return Fail("WaitForNotification: the client has gone");
  }
  if (!taken->converted) return Fail(taken->converted.error());
  return nlohmann::json(*taken->converted);
}

void AddNotificationMethods(MethodTable& table) {
  table.Add<WaitForNotificationArgs>("WaitForNotification");
}

void WebsocketNotificationLoop(WebsocketConn& conn, int64_t session_id,
                               SessionRegistry* sessions) {
  quorlog::Logf("Starting WebSocket notifications with session ID %lld",
                static_cast<long long>(session_id));
  CallContext ctx;
  ctx.sessions = sessions;
  for (;;) {
    Result<Session*> session = CheckSession(session_id, ctx);
    if (!session) {
      (void)conn.WriteText(session.error().Text());
      conn.Close();
      return;
    }
    // The wait for the next item also ends when the front end sends something: a close
    // frame or the end of the connection end the stream (so that the front end's close is
    // answered and no item is taken for it); any other message is read and ignored.
    std::optional<TakenNotification> taken;
    {
      std::stop_token peer = conn.WatchPeer();
      AnyOf stop{conn.Halt(), peer};
      taken = TakeNotification(*sessions, **session, stop.Token());
      conn.StopWatching();
      if (!taken && peer.stop_requested() && !conn.Halt().stop_requested()) {
        if (!conn.PeerGone() && conn.ReadMessage()) continue;
        quorlog::Log("debug: websocket notification loop: the front end has closed the stream");
      }
    }
    if (!taken) {
      conn.Close();
      return;
    }
    std::string text = taken->converted ? WriteFrameJSON(*taken->converted)
                                        : taken->converted.error().Text();
    Result<void> sent = Ok();
    if (conn.PeerGone()) {
      sent = Fail("the peer has gone");
    } else {
      sent = conn.WriteText(text);
    }
    if (!sent) {
      taken->PutBack();
      quorlog::Logf("Error in websocket notification loop: %s", sent.error().c_str());
      conn.Close();
      return;
    }
  }
}

}  // namespace quor::glue
