// A process killed while it stores a large container leaves the store with all of that
// container or none of it, intact databases, and every earlier row.
//
// A child process (fork) opens the store and stores the container; it kills itself with
// SIGKILL at a known place inside the write, found through the log lines the store writes
// while storing (one when the write starts, one per row it queues for the row batch), so
// without any timing. The parent then reopens the store and looks.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "testing/store/ingest_world.h"

namespace quor::client_backend::testing {
namespace {

constexpr int kMessages = 600;

// Kills the process at the k-th log line that contains `text`.
class killingSink final : public quorlog::Sink {
 public:
  killingSink(std::string text, int k) : text_(std::move(text)), left_(k) {}
  void Write(std::string_view line) override {
    if (line.find(text_) != std::string_view::npos && --left_ == 0) ::raise(SIGKILL);
  }

 private:
  std::string text_;
  std::atomic<int> left_;
};

// Where the child dies: at the k-th line containing `text`; k = 0: it does not.
struct killPoint {
  const char* text;
  int k;
};
constexpr const char* kWriteStart = "StoreEventBucket: keys";
constexpr const char* kRowQueued = "queing notification";

class CrashTest : public IngestFixture {
 protected:
  // Stores `wire` in a child process that is killed at `at`. True when it was killed.
  bool StoreInChild(const Bytes& wire, killPoint at) {
    backend_.reset();  // the child opens the store itself; nothing of ours may be open
    pid_t pid = ::fork();
    if (pid == 0) {
      auto store = ClientBackend::New(kFixtureStorageName, secrets_);
      if (!store) ::_exit(2);
      util::BytesReader reader(wire);
      auto c = container::Unmarshal(reader, nullptr);
      if (!c) ::_exit(3);
      if (at.k > 0) quorlog::SetSink(std::make_shared<killingSink>(at.text, at.k));
      auto stored = (*store)->StoreContainer(*c);
      quorlog::SetSink(nullptr);
      ::_exit(stored ? 0 : 4);
    }
    EXPECT_GT(pid, 0);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    Open();
    if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGKILL;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return false;
  }

  int64_t MessageCount(BytesView channel) {
    auto tx = backend_->StartReadTransactionForChannel(backend_->channelSchemaName(channel));
    EXPECT_TRUE(tx) << tx.error().Text();
    int64_t n = -1;
    auto scanned = (*tx)->QueryRow("select count(*) from " + internals().channelTableName(channel, "message"))
                       .Scan({&n});
    EXPECT_TRUE(scanned) << scanned.error().Text();
    EXPECT_TRUE((*tx)->Close());
    return n;
  }

  std::string IntegrityCheck(const std::string& schema) {
    auto tx = schema.empty() ? backend_->StartReadTransaction()
                             : backend_->StartReadTransactionForChannel(schema);
    EXPECT_TRUE(tx) << tx.error().Text();
    std::string verdict;
    std::string pragma = schema.empty() ? "PRAGMA integrity_check" : "PRAGMA " + schema + ".integrity_check";
    auto scanned = (*tx)->QueryRow(pragma).Scan({dbutil::Dest::Text(&verdict)});
    EXPECT_TRUE(scanned) << scanned.error().Text();
    EXPECT_TRUE((*tx)->Close());
    return verdict;
  }
};

TEST_F(CrashTest, KilledWhileStoringLeavesAllOrNothing) {
  ChannelEvents ch = MakeChannel("crash");
  auto first = Message(*bob_->signer, ch, TextBody(ch, "before"), "");
  events::EventBucket earlier = ch.events;
  earlier.push_back(first);
  StoreOk(earlier);
  ASSERT_EQ(MessageCount(ch.channel), 1);

  // The large container: messages of bob and carol and, stored before them, a profile item
  // (a row of the account database in the same write).
  events::EventBucket bucket;
  Bytes prev = first.Footer.Hash;
  for (int i = 0; i < kMessages; ++i) {
    Peer& author = i % 2 == 0 ? *carol_ : *bob_;
    bucket.push_back(Message(*author.signer, ch, TextBody(ch, "message " + std::to_string(i)), prev));
    prev = bucket.back().Footer.Hash;
  }
  auto profile = MustOk(construct::ProfileEvent(*carol_->signer, "status", "busy"), "profile");
  Receive(profile);
  bucket.push_back(profile);
  container::Container c;
  c.EventBucket = bucket;
  Bytes wire = c.MarshalToBytes();

  // At the write's start, at the first row (the profile), amid the messages, and at the last
  // row, just before the COMMIT.
  for (killPoint at : {killPoint{kWriteStart, 1}, killPoint{kRowQueued, 1},
                       killPoint{kRowQueued, kMessages / 2}, killPoint{kRowQueued, kMessages + 1}}) {
    SCOPED_TRACE(std::string(at.text) + " " + std::to_string(at.k));
    ASSERT_TRUE(StoreInChild(wire, at)) << "the child must die inside the write";
    EXPECT_EQ(MessageCount(ch.channel), 1) << "none of the container";
    EXPECT_FALSE(backend_->FindProfileRowByHash(profile.Footer.Hash));
    EXPECT_EQ(IntegrityCheck(""), "ok");
    EXPECT_EQ(IntegrityCheck(backend_->channelSchemaName(ch.channel)), "ok");
    auto before = backend_->FindMessageRowByHash(first.Footer.Hash, ch.channel);
    ASSERT_TRUE(before) << before.error().Text();
    EXPECT_EQ((*before)->Text, "before");
  }

  // Not killed: all of it.
  ASSERT_FALSE(StoreInChild(wire, killPoint{kRowQueued, 0}));
  EXPECT_EQ(MessageCount(ch.channel), 1 + kMessages);
  EXPECT_TRUE(backend_->FindProfileRowByHash(profile.Footer.Hash));
  EXPECT_EQ(IntegrityCheck(""), "ok");
  EXPECT_EQ(IntegrityCheck(backend_->channelSchemaName(ch.channel)), "ok");
}

}  // namespace
}  // namespace quor::client_backend::testing
