// A full disk under alice's account databases, on two users' machines: each a quorappglue
// process driven over HTTP and "/notify" only, against one loopback messaging server.
// alice's database directory is a small file system of its own (a tmpfs in a mount
// namespace of the test's thread, which her program, started from that thread, shares),
// filled by a file of the test and emptied by removing it, so that SQLite meets a real
// "disk full". A message the server accepted while her store refused it is reported sent,
// with its id; the next send fails at once with the store's error instead of running
// through its collision loop; once there is room, her long poll stores the message and
// both machines hold every accepted message exactly once.

#include "quorapp/dbutil/sqlite.h"
#include "quorlib/events/message.h"
#include "quorlib/quortime/quortime.h"
#include "quorlib/util/idtext.h"
#include "testing/e2e/two_machines.h"
#include "testing/eventually.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quor {
namespace {

namespace fs = std::filesystem;
using testing::FrontEndReply;

constexpr size_t kDiskBytes = 32 * 1024 * 1024;

// A tmpfs of kDiskBytes on a directory, holding what the directory held, in a mount
// namespace of the calling thread only (made private, so that nothing outside it sees the
// mount). Processes forked from the thread afterwards share it. Unmounted when dropped.
class SmallDisk {
 public:
  // The error text, or empty once mounted.
  std::string Mount(const std::string& dir) {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("making mounts private: ") + std::strerror(errno);
    }
    // Every write-ahead log emptied into its database and cut to nothing, so that no write
    // of the program finds room in a log it already has.
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
      if (e.path().extension() != ".sqlite") continue;
      auto conn = dbutil::Conn::Open(e.path().string());
      if (!conn) return "opening " + e.path().string() + ": " + conn.error().Text();
      auto done = (*conn)->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
      if (!done) return "checkpoint of " + e.path().string() + ": " + done.error().Text();
    }
    const std::string kept = dir + ".kept";
    std::error_code ec;
    fs::copy(dir, kept, fs::copy_options::recursive, ec);
    if (ec) return "copying " + dir + ": " + ec.message();
    const std::string options = "size=" + std::to_string(kDiskBytes) + ",mode=0700";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      return std::string("mounting a tmpfs: ") + std::strerror(errno);
    }
    dir_ = dir;
    fs::copy(kept, dir, fs::copy_options::recursive, ec);
    if (ec) return "copying back: " + ec.message();
    fs::remove_all(kept, ec);
    return "";
  }
  ~SmallDisk() {
    keeper_ = std::jthread();
    if (!dir_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
  }

  // Writes a file until the file system has no room left, and keeps it so until Empty:
  // room the program frees (a write-ahead log it removes) is taken again at once, so that
  // every write of the program that needs room meets a full disk. False when it never ran
  // full.
  bool Fill() {
    filler_.open(Filler(), std::ios::binary);
    if (!TakeRoom()) return false;
    keeper_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        TakeRoom();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    return true;
  }
  void Empty() {
    keeper_ = std::jthread();
    filler_.close();
    fs::remove(Filler());
  }

 private:
  std::string Filler() const { return dir_ + "/filler"; }
  // Writes blocks until one does not fit; true when the file system then has no room.
  bool TakeRoom() {
    const std::string block(4096, 'f');
    for (size_t written = 0; written <= kDiskBytes; written += block.size()) {
      if (!filler_.write(block.data(), block.size()) || !filler_.flush()) {
        filler_.clear();
        return true;
      }
    }
    return false;
  }

  std::string dir_;
  std::ofstream filler_;  // written by the keeper alone while it runs
  std::jthread keeper_;
};

class FullDisk : public testing::TwoMachinesTest {
 protected:
  // The "SendMessage" requests of alice that reached the server since `since`.
  std::vector<loopback::LoggedRequest> AliceSends(quortime::Time since) {
    std::vector<loopback::LoggedRequest> out;
    for (const loopback::LoggedRequest& r : server().Log()) {
      if (r.account == alice_account_ && r.received >= since &&
          r.target.find("send-message") != std::string::npos) {
        out.push_back(r);
      }
    }
    return out;
  }
  // The server's copy of message `id`.
  std::optional<events::Event> AcceptedEvent(const std::string& id) {
    for (events::Event& e : server().Events()) {
      if (util::UserStrFromID(e.Footer.Hash) == id) return std::move(e);
    }
    return std::nullopt;
  }
  bool Holds(Machine& m, const std::string& id) {
    const std::vector<std::string> ids = Messages(m);
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
};

TEST_F(FullDisk, AMessageTheServerAcceptedIsReportedSentAndStoredOnceThereIsRoom) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  // alice's databases move onto the small file system while her program is down.
  alice_.program->Stop();
  SmallDisk disk;
  const std::string mounted = disk.Mount(alice_.program->DatabaseDir());
  ASSERT_EQ(mounted, "");
  alice_.program->Start();
  ASSERT_NO_FATAL_FAILURE(Begin(alice_, true));
  ASSERT_TRUE(Send(alice_, "with room"));
  ASSERT_TRUE(disk.Fill());

  // The server accepts the message, her store refuses it: the reply is the message's id
  // and the server's time.
  json params = InChannel();
  params["text"] = std::string(6000, 'z');  // more than a page: her store needs room
  FrontEndReply sent = alice_.Call("SendMessage", params);
  ASSERT_EQ(sent.error, "") << "a message the server accepted reported as failed";
  const std::string id = sent.result.value("id", "");
  std::optional<events::Event> accepted = AcceptedEvent(id);
  ASSERT_TRUE(accepted) << sent.result;
  EXPECT_EQ(sent.result.value("creationTime", uint64_t{0}),
            accepted->Header.Auxiliary.ServerCreationTime);
  returned_[id] = "the full disk's";
  // Not at once: the store may list a row of a refused write for a moment while it forgets
  // it (a lag of the store's own, not asserted here).
  EXPECT_TRUE(testing::Eventually([&] { return !Holds(alice_, id); }))
      << "her store took it: the disk was not full";
  EXPECT_TRUE(testing::Eventually([&] { return Holds(bob_, id); })) << "bob never got it";

  // The next send meets 409 (her chain lacks that message) and fails with the store's own
  // words within a few collision rounds.
  const quortime::Time before = quortime::now();
  params["text"] = "while full";
  FrontEndReply blocked = alice_.Call("SendMessage", params);
  EXPECT_NE(blocked.error.find("database or disk is full"), std::string::npos) << blocked.error;
  const std::vector<loopback::LoggedRequest> attempts = AliceSends(before);
  EXPECT_GE(attempts.size(), 1u);
  EXPECT_LE(attempts.size(), 3u) << "collision rounds before the send stopped";
  for (const loopback::LoggedRequest& r : attempts) EXPECT_EQ(r.status, 409);

  // Room again: her long poll stores the message, and she sends after it.
  disk.Empty();
  ASSERT_TRUE(testing::Eventually([&] { return Holds(alice_, id); }, std::chrono::seconds(60)))
      << "her long poll never stored it";
  ASSERT_TRUE(Send(alice_, "after"));

  ASSERT_NO_FATAL_FAILURE(ExpectEveryAcceptedMessageOnceOnBoth());

  // Her log names the refusal.
  testing::FrontEnd::Ended ended = alice_.program->Stop();
  bool logged = false;
  for (const std::string& line : ended.log) {
    logged |= line.find("StoreEventBucket failed") != std::string::npos &&
              line.find("database or disk is full") != std::string::npos;
  }
  EXPECT_TRUE(logged) << "no log line of the refused store";
}

}  // namespace
}  // namespace quor
