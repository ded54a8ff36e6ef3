/*
 * Makes application objects from the configuration and keeps them as numbered sessions. Both
 * Config overloads store the text, put the keys into the configuration registry and end in
 * installSession0; NewSession copies the stored text and decodes it again through newQuorGlue.
 * Either way makeApp names the log directory before the maker runs. mu_ is held in short blocks
 * around the stored state and is free while an object is made.
 */
#include "quorappglue/glue/session_registry.h"

#include "quorappglue/log_rotation/log_rotation.h"
#include "quorlib/config/config.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/types/json_record.h"

#include <nlohmann/json.hpp>

#include <mutex>

namespace quor::glue {

LogdirSetter SessionRegistry::DefaultLogdirSetter() {
  return [](std::string_view dir) { log_rotation::SetLogdir(dir); };
}

// The plain pointer stays good after the lock is released, because a replaced session moves to
// replaced_ instead of being destroyed.
Session* SessionRegistry::Find(int64_t id) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second.get();
}

Result<std::shared_ptr<quorapp::QuorApp>> SessionRegistry::newQuorGlue(
    const std::string& config_text) {
  // NewSession before any Config ends here, since config_ starts out empty.
  if (config_text.find_first_not_of(" \t\r\n") == std::string::npos)
    return Fail("unexpected end of JSON input");
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(config_text);
  } catch (const std::exception& e) {
    return Fail(types::JSONExceptionText(e));
  }
  if (!doc.is_object()) return Failf("cannot unmarshal %s into map[string]string",
                                     std::string(types::JSONKindName(doc)).c_str());
  // Checks every value before the next loop writes one, so {"QuorServHost":"a","QuorServPort":7}
  // fails with no key changed. A null passes and is written as the empty text.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!it->is_string() && !it->is_null()) {
      return Failf("cannot unmarshal %s into map[string]string value",
                   std::string(types::JSONKindName(*it)).c_str());
    }
  }
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    config::Set(it.key(), "", it->is_string() ? it->get_ref<const std::string&>() : "");
  }
  return makeApp();
}

Result<std::shared_ptr<quorapp::QuorApp>> SessionRegistry::makeApp() {
  if (std::optional<std::string> dir = config::Get("QuorLocalDatabaseDir")) {
    set_logdir_(*dir);
  }
  return maker_();
}

Result<void> SessionRegistry::Config(std::string config_text) {
  {
    std::unique_lock lock(mu_);
    config_ = config_text;
  }
  return installSession0(newQuorGlue(config_text));
}

Result<void> SessionRegistry::Config(std::string config_text,
                                     std::vector<std::pair<std::string_view, std::string>> values) {
  {
    std::unique_lock lock(mu_);
    config_ = std::move(config_text);
  }
  for (auto& [key, value] : values) config::SetValue(key, std::move(value));
  return installSession0(makeApp());
}

Result<void> SessionRegistry::installSession0(Result<std::shared_ptr<quorapp::QuorApp>> app) {
  if (!app) {
    quorlog::Logf("Error %s", app.error().c_str());
    return Fail(app.error());
  }
  quorlog::Log("Created Glue session number 0 for local only ops");
  auto session = std::make_unique<Session>(std::move(*app));
  std::unique_lock lock(mu_);
  auto& slot = sessions_[0];
  // The first Config finds a null slot that operator[] has just made; the exclusive lock keeps
  // Find from seeing it before it is filled.
  if (slot) replaced_.push_back(std::move(slot));
  slot = std::move(session);
  return Ok();
}

Result<int64_t> SessionRegistry::NewSession() {
  quorlog::Log("Starting session");
  std::string text;
  {
    std::shared_lock lock(mu_);
    text = config_;
  }
  QUOR_TRY_ASSIGN(std::shared_ptr<quorapp::QuorApp> app, newQuorGlue(text));
  auto session = std::make_unique<Session>(std::move(app));
  std::unique_lock lock(mu_);
  // Counting up from 0 before use gives 1 first, which leaves 0 to Config.
  const int64_t id = ++lastSessionID_;
  sessions_.emplace(id, std::move(session));
  return id;
}

void SessionRegistry::SetNotifier(Session& session, quorapp::NotifyChan queue) {
  {
    std::unique_lock lock(mu_);
    session.notifier_ = std::move(queue);
  }
  // Wakes all readers, as those of every session wait on this one condition and each checks its
  // own queue.
  notifier_stored_.notify_all();
}

std::optional<quorapp::NotifyChan> SessionRegistry::WaitNotifier(const Session& session,
                                                                std::stop_token stop) {
  std::shared_lock lock(mu_);
  // The wait returns the condition's last value, so a queue already stored is returned even if a
  // stop has been requested.
  if (!notifier_stored_.wait(lock, stop, [&] { return session.notifier_ != nullptr; })) {
    return std::nullopt;
  }
  return session.notifier_;
}

}  // namespace quor::glue
