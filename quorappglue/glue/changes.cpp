/*
 * Turns one item of a notification queue into JSON. ConvertNotification picks a branch by the
 * item's variant type: a batch of rows goes through convertChanges, which has QuorGlue turn rows
 * into view records and a Collector group them by type, while a single event becomes one change. A
 * row whose conversion fails is logged and left out, so it does not cost the rest of the batch. A
 * NotifyError or a sequencer command fails the whole call instead. Nothing is kept between calls.
 */
#include "quorappglue/glue/changes.h"

#include "quorapp/client_backend/type_name.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/hex.h"
#include "quorlib/util/idtext.h"

#include <type_traits>

namespace quor::glue {
namespace {

using namespace client_backend;

// Joins several lambdas into one callable, whose overloads std::visit chooses from by the type the
// variant holds. The guide below deduces the lambda types, which have no names to write out.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The lists of one batch by notification type, in the order of each type's first record.
class Collector {
 public:
  // Searches the lists in turn, which is cheap as there is at most one per notification type. Rows
  // org A, channel C, org B give two lists: org with A and B, then channel with C.
  void Add(std::string_view type, nlohmann::ordered_json record) {
    for (auto& [name, list] : lists_) {
      if (name == type) {
        list.push_back(std::move(record));
        return;
      }
    }
    // array() is called by name because a bare braced list may be read by the JSON library as an
    // object when its elements look like key and value pairs.
    lists_.emplace_back(std::string(type), nlohmann::ordered_json::array({std::move(record)}));
  }
  std::vector<std::pair<std::string, nlohmann::ordered_json>>& lists() { return lists_; }

 private:
  std::vector<std::pair<std::string, nlohmann::ordered_json>> lists_;
};

// Adds the record of `r` under `type`, or logs `what` with the row's id and the error.
template <class T>
void AddOrLog(Collector& out, std::string_view type, Result<T> r, const char* what,
              BytesView id) {
  // `what` must hold two %s, the id in hex first and the error second; the compiler cannot check a
  // format passed as a variable.
  if (!r) {
    quorlog::Logf(what, util::HexLower(id).c_str(), r.error().c_str());
    return;
  }
  out.Add(type, view::ToJSON(*r));
}

// `err` is null for every event but a failure, and then the key is still present, with a JSON
// null. A reader tells failure by null or not null, never by a missing key.
nlohmann::ordered_json AttachmentNotification(const Bytes& id, const Error* err, int progress) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["attachmentId"] = util::Str64FromID(id);
  // Our errors carry only their text, which is not passed on: {} says that it failed.
  j["err"] = err != nullptr ? nlohmann::ordered_json::object() : nlohmann::ordered_json(nullptr);
  j["progress"] = progress;
  return j;
}

// Hands ToJSON a single Change, where a row batch hands it a vector of them.
nlohmann::ordered_json OneChange(std::string type, nlohmann::ordered_json data) {
  return view::ToJSON(view::Change{std::move(type), std::move(data)});
}

}  // namespace

// Changes come out in the order in which each type first appeared, with the "message" change last
// wherever its rows stood. Rows message M, org A, channel name N give org, then one message change
// holding both M and N. The result is empty when every row was null, ignored or failed to convert.
std::vector<view::Change> convertChanges(const QuorGlue& glue, const RowBatch& batch) {
  Collector lists;
  std::vector<view::Message> regular;
  std::optional<std::vector<view::ChannelMessage>> channel_messages;
  Bytes own_device;
  bool own_device_read = false;
  for (const std::shared_ptr<Row>& row : batch.rows) {
    if (row == nullptr) continue;
    const Row* r = row.get();
    // The first cast that succeeds takes the row, so a row type derived from another one tested
    // here has to come before its base.
    if (auto* x = dynamic_cast<const OrgRow*>(r)) {
      lists.Add("org", view::ToJSON(glue.orgFromRow(*x)));
    } else if (auto* x = dynamic_cast<const OrgMemberEventRow*>(r)) {
      AddOrLog(lists, "org-member-event", glue.orgMemberFromRow(*x),
               "error converting org member %s: %s", x->Id);
    } else if (auto* x = dynamic_cast<const OrgJoinRequestRow*>(r)) {
      AddOrLog(lists, "org-join-request", glue.ojrFromRow(*x, false), "error converting ojr %s: %s",
               x->Id);
    } else if (auto* x = dynamic_cast<const ChannelRow*>(r)) {
      AddOrLog(lists, "channel", glue.channelFromRow(*x), "error converting channel %s: %s", x->Id);
    } else if (auto* x = dynamic_cast<const ChannelMemberEventRow*>(r)) {
      AddOrLog(lists, "channel-member-event", glue.channelMemberFromRow(*x),
               "Error converting member %s: %s", x->Account);
    } else if (auto* x = dynamic_cast<const ChannelSessionKeyRow*>(r)) {
      lists.Add("channel-session-key", view::ToJSON(glue.channelSessionKeyFromRow(*x)));
    } else if (auto* x = dynamic_cast<const ChannelSessionKeyShareRow*>(r)) {
      lists.Add("channel-session-key-share", view::ToJSON(glue.channelSessionKeyShareFromRow(*x)));
    } else if (auto* x = dynamic_cast<const ChannelHWMRow*>(r)) {
      // The device id is asked for at the first such row and reused for the rest, so a batch
      // without any never asks. The flag, not an empty id, records that it was read.
      if (!own_device_read) {
        own_device = glue.app().DevicePubID();
        own_device_read = true;
      }
      if (x->Device == own_device) {
        quorlog::Logf("Ignoring HWM %s", util::HexLower(x->Message).c_str());
      } else {
        lists.Add("hwm", view::ToJSON(glue.hwmFromRow(*x)));
      }
    } else if (auto* x = dynamic_cast<const MessageDeletionRow*>(r)) {
      lists.Add("message-deletion", view::ToJSON(glue.messageDeletionFromRow(*x)));
    } else if (auto* x = dynamic_cast<const ProfileRow*>(r)) {
      lists.Add("profile", view::ToJSON(glue.profileFromRow(*x)));
    } else if (auto* x = dynamic_cast<const PeerKeyRingVerificationRow*>(r)) {
      AddOrLog(lists, "peer-verification", glue.verificationFromRow(*x),
               "Error getting verification %s: %s", x->Id);
    } else if (auto* x = dynamic_cast<const MessageRow*>(r)) {
      // Other categories are only logged and produce no change.
      if (x->Category != 1) {
        quorlog::Logf("warn: message notification %d", static_cast<int>(x->Category));
      } else if (Result<view::Message> m = glue.regularMessageFromRow(*x); m) {
        regular.push_back(std::move(*m));
      } else {
        quorlog::Logf("Error getting regular message %s: %s", util::HexLower(x->Id).c_str(),
                      m.error().c_str());
      }
    } else if (auto* x = dynamic_cast<const ChannelNameRow*>(r)) {
      if (Result<view::ChannelMessage> m = glue.channelMessageFromRow(*x); m) {
        // Made only once a channel message has converted, so that a batch without one passes
        // nullopt on rather than an empty list.
        if (!channel_messages) channel_messages.emplace();
        channel_messages->push_back(std::move(*m));
      } else {
        quorlog::Logf("Error getting channel message %s: %s", util::HexLower(x->Id).c_str(),
                      m.error().c_str());
      }
    } else {
      // typeid of the dereferenced row names its actual class, not the Row base.
      quorlog::Logf("warn: notification type: %s", TypeName(typeid(*r)).c_str());
    }
  }
  std::vector<view::Change> out;
  for (auto& [type, list] : lists.lists()) out.push_back({type, std::move(list)});
  // Either kind alone is enough for the change; with channel messages only, the regular list goes
  // out empty.
  if (!regular.empty() || channel_messages) {
    out.push_back({"message", view::ToJSON(view::MessageNotification{
                                  std::move(regular), std::move(channel_messages)})});
  }
  return out;
}

// There are three outcomes: JSON for something to report, a JSON null for a batch that left
// nothing to report, and an error. A null is a success, so callers must test for it apart from
// failure.
Result<nlohmann::ordered_json> ConvertNotification(const QuorGlue& glue,
                                                   const Notification& item) {
  // The type name goes into both the log and the error; the braces at the end of the error are
  // fixed text, not the value's contents.
  auto unknown = [](const auto& value) -> Result<nlohmann::ordered_json> {
    std::string type = TypeName(typeid(value));
    quorlog::Logf("WaitForNotification warn: notification type: %s", type.c_str());
    return Failf("Unknown notification type: %s, %s", type.c_str(), "{}");
  };
  // Progress is passed as 0 for everything but the progress events, so a completed transfer also
  // reports 0 and is known by its type alone.
  auto upload_or_download = [](const char* type, const Bytes& id, const Error* err,
                               int progress) -> Result<nlohmann::ordered_json> {
    return OneChange(type, AttachmentNotification(id, err, progress));
  };
  // There is no catch-all branch, so a new alternative of the variant does not compile until it is
  // handled here. Every branch must also return the same Result type, which is why those that
  // build a plain JSON value or an error spell it out.
  return std::visit(
      Overloaded{
          [&](const RowBatch& batch) -> Result<nlohmann::ordered_json> {
            std::vector<view::Change> changes = convertChanges(glue, batch);
            if (changes.empty()) return nlohmann::ordered_json(nullptr);
            return view::ToJSON(changes);
          },
          [&](const NotifyEvent& e) -> Result<nlohmann::ordered_json> {
            nlohmann::ordered_json data = nlohmann::ordered_json::object();
            data["EventCode"] = e.EventCode;
            data["Text"] = e.Text;
            return OneChange("notify-event", std::move(data));
          },
          [&](const NotifyError& e) -> Result<nlohmann::ordered_json> { return Fail(e.Err); },
          [&](const UploadStartNotifyEvent& e) {
            return upload_or_download("upload-start-event", e.AttachmentPubID, nullptr, 0);
          },
          [&](const UploadProgressNotifyEvent& e) {
            return upload_or_download("upload-progress-event", e.AttachmentPubID, nullptr,
                                      e.Progress);
          },
          [&](const UploadCompleteNotifyEvent& e) {
            return upload_or_download("upload-complete-event", e.AttachmentPubID, nullptr, 0);
          },
          [&](const UploadErrorNotifyEvent& e) {
            return upload_or_download("upload-error-event", e.AttachmentPubID, &e.Err, 0);
          },
          [&](const UploadCancelNotifyEvent& e) {
            return upload_or_download("upload-cancel-event", e.AttachmentPubID, nullptr, 0);
          },
          [&](const DownloadStartNotifyEvent& e) {
            return upload_or_download("download-start-event", e.AttachmentPubID, nullptr, 0);
          },
          [&](const DownloadProgressNotifyEvent& e) {
            return upload_or_download("download-progress-event", e.AttachmentPubID, nullptr,
                                      e.Progress);
          },
          [&](const DownloadCompleteNotifyEvent& e) {
            return upload_or_download("download-complete-event", e.AttachmentPubID, nullptr, 0);
          },
          [&](const DownloadErrorNotifyEvent& e) {
            return upload_or_download("download-error-event", e.AttachmentPubID, &e.Err, 0);
          },
          [&](const DownloadCancelNotifyEvent& e) {
            return upload_or_download("download-cancel-event", e.AttachmentPubID, nullptr, 0);
          },
          [&](const LDAPBindRequestEvent& e) -> Result<nlohmann::ordered_json> {
            nlohmann::ordered_json data = nlohmann::ordered_json::object();
            data["username"] = e.Username;
            // A secret that is not set becomes an empty string, so its key is present either way
            // and the reader cannot tell unset from empty.
            data["password"] = e.Password ? std::string(e.Password->view()) : std::string();
            data["secureExchangeToken"] = e.SecureExchangeToken;
            data["level2Secret"] =
                e.Level2Secret ? std::string(e.Level2Secret->view()) : std::string();
            return OneChange("ldap-bind-request", std::move(data));
          },
          // The sequencer's commands travel on the same queues; they are no notification.
          [&](const StartDivertCmd& c) { return unknown(c); },
          [&](const EndDivertCmd& c) { return unknown(c); },
          [&](const StartNotificationsCmd& c) { return unknown(c); },
          [&](const EndNotificationsCmd& c) { return unknown(c); },
      },
      item);
}

}  // namespace quor::glue
