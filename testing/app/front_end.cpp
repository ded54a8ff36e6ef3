/*
 * Drives one process under test from a test: RPCs go to it over HTTP, and pushed changes are
 * gathered from websocket streams. The RPC helpers funnel into the two-argument Call, which
 * borrows a pooled connection, posts a JSON body with the process's token and unpacks the error
 * and result. OpenNotify starts a reader thread per stream, and Frames and WaitFrame look at what
 * those threads have stored. After Stop or Kill there is no process, so Start must come before the
 * next Call or OpenNotify.
 */
#include "testing/app/front_end.h"

#include "testing/eventually.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

namespace quor::testing {

FrontEnd::FrontEnd() {
  char dir_template[] = "/tmp/quor_front_end_XXXXXX";
  // mkdtemp overwrites the X's in place, so the template has to be a writable array rather than a
  // string literal.
  if (::mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = dir_template;
  db_dir_ = dir_ + "/db";
  std::filesystem::create_directories(db_dir_);
  std::filesystem::create_directories(dir_ + "/attachments");
  process_ = std::make_unique<processtest::ProcessUnderTest>();
}

// One session's "/notify" stream: its connection, its reader and what it brought.
struct FrontEnd::Stream {
  std::unique_ptr<testclient::WebsocketClient> ws;
  std::thread reader;
  std::mutex mu;
  std::vector<nlohmann::json> changes;  // guarded by mu
};

// The process must go before EndStreams: a reader thread leaves its loop only when Read yields
// nothing, and the join would otherwise wait on a live stream.
FrontEnd::~FrontEnd() {
  idle_.clear();
  process_.reset();  // closes every stream
  EndStreams();
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

FrontEndReply FrontEnd::Configure(std::string_view host, int port, std::string_view schema_dir) {
  return Call("Config", {{"QuorServHost", host},
                         {"QuorServPort", std::to_string(port)},
                         {"QuorUseTLS", "false"},
                         {"QuorLocalDatabaseDir", db_dir_},
                         {"QuorLocalSchemaDir", schema_dir},
                         {"QuorLocalAttachmentDir", dir_ + "/attachments"}});
}

// Returns 0 when the call fails or the result has no SessionID.
int64_t FrontEnd::NewSession() {
  FrontEndReply r = Call("NewSession", nlohmann::json::object());
  EXPECT_EQ(r.error, "");
  if (!r.error.empty() || !r.result.contains("SessionID")) return 0;
  return r.result["SessionID"].get<int64_t>();
}

FrontEndReply FrontEnd::Call(std::string_view method, const nlohmann::json& params) {
  // The inner braces make params a one-element array, so NewSession sends "params":[{}].
  nlohmann::json body = {{"token", process_->Token()}, {"method", method}, {"params", {params}}};
  std::unique_ptr<testclient::HttpClient> conn = TakeConnection();
  testclient::HttpReply reply = conn->PostRPC(body.dump());
  ReturnConnection(std::move(conn));
  EXPECT_EQ(reply.status, 200) << method << ": " << reply.body;
  // With exceptions off, malformed text parses to a discarded value, which is not an object and so
  // takes the same failure path as a wrong shape.
  nlohmann::json parsed = nlohmann::json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object() || !parsed.contains("error") || !parsed["error"].is_string()) {
    ADD_FAILURE() << method << ": not an envelope: " << reply.body;
    return {"<no envelope>", nullptr};
  }
  // Indexing a missing "result" inserts null, so a reply without one yields a null result.
  return {parsed["error"].get<std::string>(), parsed["result"]};
}

// Works on a copy of members, and the session argument replaces any SessionID already in it.
FrontEndReply FrontEnd::Call(int64_t session, std::string_view method, const nlohmann::json& members) {
  nlohmann::json params = members.is_null() ? nlohmann::json::object() : members;
  params["SessionID"] = session;
  return Call(method, params);
}

nlohmann::json FrontEnd::NextNotification(int64_t session) {
  FrontEndReply r = Call(session, "WaitForNotification");
  EXPECT_EQ(r.error, "");
  return r.result;
}

// Items passed over here are consumed, so a test that needs them must read with NextNotification
// instead.
int FrontEnd::NextNotifyEvent(int64_t session) {
  for (;;) {
    nlohmann::json item = NextNotification(session);
    // Items that convert to nothing (null) and row batches are passed over.
    if (!item.is_object()) continue;
    if (item.value("type", "") == "notify-event") return item["data"]["EventCode"].get<int>();
  }
}

bool FrontEnd::OpenNotify(int64_t session, std::string_view origin) {
  auto stream = std::make_shared<Stream>();
  stream->ws = std::make_unique<testclient::WebsocketClient>(process_->Port());
  // 101 is the HTTP status for a completed websocket upgrade; on any other, no thread is started
  // and no stream is stored.
  if (stream->ws->Handshake({{"Origin", std::string(origin)}}).status != 101) return false;
  // The keys as the front end writes them.
  stream->ws->WriteText(
      nlohmann::json{{"token", process_->Token()}, {"sessionId", session}}.dump());
  // The thread holds its own shared_ptr, so the Stream outlives its map entry while the reader
  // runs. The lock is taken after Read returns, leaving Frames free to copy while the reader
  // waits.
  stream->reader = std::thread([stream] {
    while (std::optional<std::string> frame = stream->ws->Read()) {
      nlohmann::json parsed = nlohmann::json::parse(*frame, nullptr, /*allow_exceptions=*/false);
      std::lock_guard lock(stream->mu);
      if (parsed.is_array()) {
        // Batches are flattened: a frame holding [a, b] adds two entries.
        for (auto& change : parsed) stream->changes.push_back(std::move(change));
      } else {
        // Text that is not JSON is kept as a JSON string, so a test can still see it.
        stream->changes.push_back(parsed.is_discarded() ? nlohmann::json(*frame) : parsed);
      }
    }
  });
  std::lock_guard lock(mu_);
  streams_[session] = std::move(stream);
  return true;
}

// Returns a snapshot, empty for an unknown session. mu_ is released before the stream's own lock
// is taken, so the two are never held together here.
std::vector<nlohmann::json> FrontEnd::Frames(int64_t session) {
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(session);
    if (it == streams_.end()) return {};
    stream = it->second;
  }
  std::lock_guard lock(stream->mu);
  return stream->changes;
}

// Each poll rescans from the first change and removes nothing, so a change that came before the
// call can match, and can match again later.
std::optional<nlohmann::json> FrontEnd::WaitFrame(
    int64_t session, const std::function<bool(const nlohmann::json&)>& match,
    std::chrono::milliseconds limit) {
  std::optional<nlohmann::json> found;
  Eventually(
      [&] {
        for (const nlohmann::json& change : Frames(session)) {
          if (match(change)) {
            found = change;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

void FrontEnd::EndStreams() {
  std::map<int64_t, std::shared_ptr<Stream>> streams;
  {
    std::lock_guard lock(mu_);
    // Taking the map out under the lock lets the joins run without holding mu_; a second call
    // finds it empty and does nothing.
    streams.swap(streams_);
  }
  for (auto& [session, stream] : streams) {
    if (stream->reader.joinable()) stream->reader.join();
  }
}

FrontEnd::Ended FrontEnd::Stop() {
  {
    std::lock_guard lock(mu_);
    idle_.clear();
  }
  Ended ended;
  ended.status = process_->Stop();
  // The status and log must be read before the reset destroys the process object.
  ended.log = process_->LogLines();
  process_.reset();
  EndStreams();
  return ended;
}

FrontEnd::Ended FrontEnd::Kill() {
  {
    std::lock_guard lock(mu_);
    idle_.clear();
  }
  Ended ended;
  // A process that has already exited is not signalled, but its status is still collected below.
  if (process_->Running()) process_->Signal(SIGKILL);
  ended.status = process_->WaitForExit();
  ended.log = process_->LogLines();
  process_.reset();
  EndStreams();
  return ended;
}

// dir_ is left as it was, so Configure passes the new process the same database and attachment
// directories.
void FrontEnd::Start() { process_ = std::make_unique<processtest::ProcessUnderTest>(); }

// Ownership moves to the caller, so overlapping calls never share a connection; the pool grows
// only when it is empty at the time of a call.
std::unique_ptr<testclient::HttpClient> FrontEnd::TakeConnection() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return conn;
    }
  }
  return std::make_unique<testclient::HttpClient>(process_->Port());
}

void FrontEnd::ReturnConnection(std::unique_ptr<testclient::HttpClient> conn) {
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(conn));
}

}  // namespace quor::testing
