// Attachment records through the application object against the loopback server, with the
// account's real upload workers: registration, its upload to completion, the plaintext
// copy of NewAttachmentBytes, and the stored path and its move.

#include "quorapp/client_backend/attachments/attachments.h"
#include "quorlib/config/config.h"
#include "quorlib/hasher/sha.h"
#include "quorlib/quorattach/analyse.h"
#include "quorlib/quorattach/source.h"
#include "quorlib/util/idtext.h"
#include "testing/app/app_fixture.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>

namespace quor::apptesting {
namespace {

using loopback::Fault;
namespace fs = std::filesystem;

class AttachmentOpsTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    ASSERT_TRUE(Open());
    store_ = *app_->backendFor("test");
    auto org = app_->NewOrg("acme", {});
    ASSERT_TRUE(org) << org.error().Text();
    org_ = *org;
    dir_ = config::Get("QuorLocalAttachmentDir").value_or("");
    ASSERT_FALSE(dir_.empty());
    fs::create_directories(dir_);
    plain_dir_ = fs::path(dir_).parent_path() / "plain";
    fs::create_directories(plain_dir_);
  }
  void TearDown() override {
    config::Set("QuorLocalAttachmentDir", "", dir_);
    AppTest::TearDown();
  }

  std::string WriteFile(const std::string& name, const std::string& content) {
    const fs::path p = plain_dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  Bytes IdOf(const std::string& text) {
    auto id = util::IDFromStr64(text);
    EXPECT_TRUE(id) << text;
    return id ? *id : Bytes();
  }
  Bytes OrgHint() { return (*store_->FindOrgRowByHash(org_))->Server_hint; }
  size_t Requests(std::string_view action) {
    size_t n = 0;
    for (const loopback::LoggedRequest& r : server().Log()) {
      n += r.target.find(action) != std::string::npos ? 1 : 0;
    }
    return n;
  }
  // Waits until the store's upload row is complete and, for a body that is not empty, the
  // server holds all of it (an empty body is never sent).
  bool UploadComplete(const Bytes& id, bool empty = false) {
    return testing::Eventually([&] {
      auto held = server().AttachmentHeld(OrgHint(), id);
      if (!held || (!empty && !held->complete)) return false;
      auto rows = store_->EnumerateRowsAs<client_backend::AttachmentUploadRow>(
          "where id = ? and completed_time != 0", {client_backend::OwnedArg::Blob(id)});
      return rows && rows->size() == 1;
    });
  }

  std::shared_ptr<client_backend::ClientBackend> store_;
  Bytes org_;
  std::string dir_;
  fs::path plain_dir_;
};

Bytes Sha256(const std::string& data) {
  Bytes out(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(out.data()),
                     reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return out;
}

// Registration records what the body is; the real upload workers then send it, and the
// server's copy has that length and digest. The key never leaves the device.
TEST_F(AttachmentOpsTest, RegistrationRecordsTheBodyAndTheUploadCompletes) {
  struct Case {
    size_t plain;
    int64_t sealed;
  };
  for (const Case& c : {Case{0, 0}, Case{131072, 131088}, Case{131073, 131105}}) {
    SCOPED_TRACE(c.plain);
    std::string content(c.plain, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    const std::string path = WriteFile("f" + std::to_string(c.plain), content);
    auto text = app_->NewAttachment(org_, path);
    ASSERT_TRUE(text) << text.error().Text();
    const Bytes id = IdOf(*text);
    ASSERT_EQ(id.size(), 32u);
    auto row = store_->FindAttachmentRowByHash(id);
    ASSERT_TRUE(row) << row.error().Text();
    EXPECT_EQ((*row)->Plaintext_file_path, path);
    EXPECT_EQ((*row)->Ciphertext_length, c.sealed);
    EXPECT_EQ((*row)->Encryption_key.size(), 32u);
    EXPECT_EQ((*row)->Ciphertext_mac.size(), 32u);
    if (c.plain == 0) EXPECT_EQ((*row)->Ciphertext_digest, Sha256(""));
    // What a peer computes from the plaintext and the recorded key.
    quorattach::MemorySource source(content);
    auto peer = quorattach::Analyse(source, util::SecretBytes((*row)->Encryption_key));
    ASSERT_TRUE(peer) << peer.error().Text();
    EXPECT_EQ((*row)->Ciphertext_mac, peer->CiphertextMAC);
    EXPECT_EQ(peer->CiphertextLength, c.sealed);

    auto held = server().AttachmentHeld(OrgHint(), id);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->length, c.sealed);
    EXPECT_EQ(held->digest, (*row)->Ciphertext_digest);
    EXPECT_EQ(held->org, org_);
    ASSERT_TRUE(UploadComplete(id, c.plain == 0));
    held = server().AttachmentHeld(OrgHint(), id);
    EXPECT_EQ(static_cast<int64_t>(held->held.size()), c.sealed);
    if (c.plain != 0) EXPECT_EQ(Sha256(held->held), (*row)->Ciphertext_digest);

    for (const loopback::LoggedRequest& r : server().Log()) {
      if (r.target.find("new-attachment") == std::string::npos) continue;
      EXPECT_TRUE(r.body.empty());
      for (const auto& [name, value] : r.headers) {
        EXPECT_EQ(value.find(util::Base64Std((*row)->Encryption_key)), std::string::npos) << name;
        EXPECT_EQ(value.find(util::Str64FromID((*row)->Encryption_key)), std::string::npos) << name;
      }
    }
  }
  EXPECT_TRUE(server().Violations().empty());
}

TEST_F(AttachmentOpsTest, AFileChangedDuringTheAnalysisIsNotRegistered) {
  const std::string path = WriteFile("growing", std::string(300000, 'g'));
  app_->SetAttachmentReadHookForTest([&] { std::ofstream(path, std::ios::app) << "more"; });
  const size_t before = Requests("new-attachment");
  auto text = app_->NewAttachment(org_, path);
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().Text().starts_with("checkedFile.Close() failed: CheckedFile: FileInfo.Size() changed"))
      << text.error().Text();
  EXPECT_EQ(Requests("new-attachment"), before);
}

TEST_F(AttachmentOpsTest, RefusalsAndMissingFiles) {
  const std::string path = WriteFile("small", "abc");
  server().AddFault("POST", "action/account/new-attachment",
                    Fault::Answer(400, {{"Error-Message", "Lock"}}));
  auto locked = app_->NewAttachment(org_, path);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().Text(), "Lock");

  auto missing = app_->NewAttachment(org_, (plain_dir_ / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("NewCheckedFile(")) << missing.error().Text();

  auto no_org = app_->NewAttachment(Bytes(32, 'o'), path);
  ASSERT_FALSE(no_org);
  EXPECT_TRUE(no_org.error().Text().starts_with("Error getting org row: ")) << no_org.error().Text();

  const Bytes unknown(32, 'u');
  auto stored = app_->StoredAttachmentPath(org_, unknown);
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().Text().starts_with("FindAttachmentRowByHash failed for " +
                                                util::HexLower(unknown) + ": "))
      << stored.error().Text();
}

TEST_F(AttachmentOpsTest, NewAttachmentBytesKeepsAPrivateCopy) {
  auto text = app_->NewAttachmentBytes(org_, "hello bytes");
  ASSERT_TRUE(text) << text.error().Text();
  const Bytes id = IdOf(*text);
  auto path = app_->StoredAttachmentPath(org_, id);
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(fs::path(*path).parent_path(), fs::path(dir_));
  EXPECT_TRUE(std::regex_match(fs::path(*path).filename().string(),
                               std::regex("attachment_[0-9]{9}")))
      << *path;
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(*path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello bytes");
  ASSERT_TRUE(UploadComplete(id));

  // Without a directory nothing is written and nothing is sent.
  const size_t files = std::distance(fs::directory_iterator(dir_), fs::directory_iterator());
  const size_t before = Requests("new-attachment");
  config::Set("QuorLocalAttachmentDir", "", "");
  auto none = app_->NewAttachmentBytes(org_, "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no QuorLocalAttachmentDir specified");
  EXPECT_EQ(Requests("new-attachment"), before);
  config::Set("QuorLocalAttachmentDir", "", dir_);
  EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator())),
            files);
}

TEST_F(AttachmentOpsTest, UpdateAttachmentPathMovesTheFileOnceNoTransferIsPending) {
  // The upload stalls at its first request: the transfer stays pending.
  server().AddFault("HEAD", "files/*/*", Fault::Stall().Times(1000));
  const std::string path = WriteFile("orig.bin", "contents");
  auto text = app_->NewAttachment(org_, path);
  ASSERT_TRUE(text) << text.error().Text();
  const Bytes id = IdOf(*text);
  auto busy = app_->UpdateAttachmentPath(id, "a/b/report.pdf");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Text(),
            "Attachment " + util::HexLower(id) + " is still being transferred");
  EXPECT_TRUE(fs::exists(path));

  client_backend::Attachments attachments(*store_);
  ASSERT_TRUE(attachments.MarkAttachmentUploadComplete(id));
  const fs::path target = fs::path(dir_) / util::Str64FromID(id) / "report.pdf";
  for (const char* name : {"a/b/report.pdf", "a\\b\\report.pdf", "report.pdf"}) {
    SCOPED_TRACE(name);
    auto moved = app_->UpdateAttachmentPath(id, name);
    ASSERT_TRUE(moved) << moved.error().Text();
    auto stored = app_->StoredAttachmentPath(org_, id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, target.lexically_normal().string());
    EXPECT_TRUE(fs::exists(target));
    EXPECT_FALSE(fs::exists(path));
  }
  struct stat st {};
  ASSERT_EQ(::stat(target.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  for (const std::string name : {std::string(""), std::string("a/"), std::string("."),
                                 std::string("x/.."), std::string("..\\"),
                                 std::string("re\0port", 7)}) {
    auto refused = app_->UpdateAttachmentPath(id, name);
    ASSERT_FALSE(refused) << name;
    EXPECT_TRUE(refused.error().Text().starts_with("UpdateAttachmentPath: invalid file name "))
        << refused.error().Text();
    EXPECT_TRUE(fs::exists(target));
  }

  // A query for pending transfers that fails refuses the move too.
  {
    auto tx = store_->StartWriteTransaction();
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec("alter table attachment_download_queue rename to download_gone", {}));
    ASSERT_TRUE((*tx)->Close());
  }
  auto unknown = app_->UpdateAttachmentPath(id, "elsewhere.pdf");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(*app_->StoredAttachmentPath(org_, id), target.lexically_normal().string());
  server().ClearFaults();
}

// The check for transfers and the move hold the store's write between them: a download
// queued in a write that the move has to wait for is seen, and the file stays where the
// download expects it.
TEST_F(AttachmentOpsTest, UpdateAttachmentPathSeesATransferQueuedWhileItWaits) {
  testing::LogCapture log;
  const std::string path = WriteFile("orig.bin", "contents");
  auto text = app_->NewAttachment(org_, path);
  ASSERT_TRUE(text) << text.error().Text();
  const Bytes id = IdOf(*text);
  ASSERT_TRUE(UploadComplete(id));
  const fs::path target = fs::path(dir_) / util::Str64FromID(id) / "report.pdf";

  auto tx = store_->StartWriteTransaction();
  ASSERT_TRUE(tx);
  client_backend::Attachments attachments(*store_);
  ASSERT_TRUE(
      attachments.StoreAttachmentDownload(**tx, id, org_, Bytes(32, 'c'), Bytes(32, 'm'), 1));
  auto moving =
      std::async(std::launch::async, [&] { return app_->UpdateAttachmentPath(id, "report.pdf"); });
  // The move now waits for the write, or has (wrongly) moved the file beside it.
  const std::string waiting =
      "UpdateAttachmentPath(" + util::HexLower(id) + "): waiting for the store's write";
  EXPECT_TRUE(
      testing::Eventually([&] { return log.sink().Contains(waiting) || fs::exists(target); }));
  ASSERT_TRUE((*tx)->Close());

  auto moved = moving.get();
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Text(),
            "Attachment " + util::HexLower(id) + " is still being transferred");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(*app_->StoredAttachmentPath(org_, id), path);
}

// A download queued after the move has found no transfer, and before it moves the file,
// never has its file moved away under it: the move holds the store's write from its check
// on, so the download's write (the one of StartAttachmentDownload's request) comes after
// the new path and finds the file there. Without that hold the download is stored at once
// beside the old path, and the move then takes the file away and reports success.
TEST_F(AttachmentOpsTest, UpdateAttachmentPathMovesNoFileUnderATransferQueuedInItsGap) {
  const std::string path = WriteFile("orig.bin", "contents");
  auto text = app_->NewAttachment(org_, path);
  ASSERT_TRUE(text) << text.error().Text();
  const Bytes id = IdOf(*text);
  ASSERT_TRUE(UploadComplete(id));
  const std::string target =
      (fs::path(dir_) / util::Str64FromID(id) / "report.pdf").lexically_normal().string();

  // What the download saw inside its write: the stored path, and whether the file was there.
  struct Queued {
    Result<void> stored;
    std::string path;
    bool file_there = false;
  };
  auto queue_download = [&] {
    Queued q;
    auto tx = store_->StartWriteTransaction();
    if (!tx) {
      q.stored = Fail(tx.error());
      return q;
    }
    auto rows = store_->EnumerateRowsAs<client_backend::AttachmentRow>(
        "where id = ?", {client_backend::OwnedArg::Blob(id)});
    if (rows && rows->size() == 1) {
      q.path = (*rows)[0]->Plaintext_file_path;
      q.file_there = fs::exists(q.path);
    }
    client_backend::Attachments attachments(*store_);
    auto row =
        attachments.StoreAttachmentDownload(**tx, id, org_, Bytes(32, 'c'), Bytes(32, 'm'), 1);
    q.stored = (*tx)->Close();
    if (!row) q.stored = Fail(row.error());
    return q;
  };
  std::future<Queued> queued;
  app_->SetAttachmentMoveHookForTest([&] {
    queued = std::async(std::launch::async, queue_download);
    // Queued at once while the move holds no write; while it does, the download waits for
    // it, and this bounded wait for the other task runs out.
    (void)queued.wait_for(std::chrono::milliseconds(500));
  });
  auto moved = app_->UpdateAttachmentPath(id, "report.pdf");
  app_->SetAttachmentMoveHookForTest(nullptr);
  ASSERT_TRUE(queued.valid()) << "the move never reached its hook";
  const Queued q = queued.get();
  ASSERT_TRUE(q.stored) << q.stored.error().Text();
  ASSERT_TRUE(q.file_there) << "the download was queued for " << q.path << ", no file there";

  // The download is pending: its file is still where the row named it when it was queued.
  EXPECT_TRUE(fs::exists(q.path)) << "the download was queued for " << q.path
                                  << " and the move then took the file away, reporting "
                                  << (moved ? std::string("success") : moved.error().Text());
  auto stored = app_->StoredAttachmentPath(org_, id);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(*stored, q.path);
  if (moved) {
    EXPECT_EQ(q.path, target);  // queued after the move
    EXPECT_FALSE(fs::exists(path));
  } else {
    EXPECT_EQ(moved.error().Text(),
              "Attachment " + util::HexLower(id) + " is still being transferred");
    EXPECT_EQ(q.path, path);
  }
}

// A file written for a registration that fails is removed again; one whose attachment row
// was stored stays.
TEST_F(AttachmentOpsTest, NewAttachmentBytesLeavesNoFileOfAFailedRegistration) {
  auto files = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = files();
  server().AddFault("POST", "action/account/new-attachment",
                    Fault::Answer(400, {{"Error-Message", "Lock"}}));
  auto locked = app_->NewAttachmentBytes(org_, "refused");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().Text(), "Lock");
  EXPECT_EQ(files(), before);

  auto no_org = app_->NewAttachmentBytes(Bytes(32, 'o'), "no such organisation");
  ASSERT_FALSE(no_org);
  EXPECT_TRUE(no_org.error().Text().starts_with("Error getting org row: "))
      << no_org.error().Text();
  EXPECT_EQ(files(), before);

  auto kept = app_->NewAttachmentBytes(org_, "registered");
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(files().size(), before.size() + 1);
  ASSERT_TRUE(UploadComplete(IdOf(*kept)));
}

// The rows are committed before the upload row goes to the workers' queue: with the queue
// held full the reply waits with both rows stored, and the halt ends the wait, the upload
// still pending for the next start.
TEST_F(AttachmentOpsTest, AFullUploadQueueHoldsTheReplyNotTheStore) {
  // The three workers each take a row and stall at its first request; the queue then
  // fills up.
  server().AddFault("HEAD", "files/*/*", Fault::Stall().Times(3));
  const std::string path = WriteFile("one", "1");
  const size_t fill = upload::kUploadWorkers + upload::kUploadQueueCapacity;
  for (size_t i = 0; i < fill; ++i) {
    auto text = app_->NewAttachment(org_, path);
    ASSERT_TRUE(text) << i << ": " << text.error().Text();
  }
  auto count = [&](const char* table, const char* where) -> size_t {
    if (table == std::string("upload")) {
      auto rows = store_->EnumerateRowsAs<client_backend::AttachmentUploadRow>(where, {});
      return rows ? rows->size() : 0;
    }
    auto rows = store_->EnumerateRowsAs<client_backend::AttachmentRow>(where, {});
    return rows ? rows->size() : 0;
  };
  auto held = std::async(std::launch::async, [&] { return app_->NewAttachment(org_, path); });
  // Both rows of the held call are committed, and the store takes other writes meanwhile.
  ASSERT_TRUE(testing::Eventually([&] { return count("attachment", "") == fill + 1; }));
  EXPECT_EQ(count("upload", "where completed_time = 0"), fill + 1);
  client_backend::Attachments attachments(*store_);
  ASSERT_TRUE(attachments.MarkAttachmentDownloadComplete(Bytes(32, 'z')));
  EXPECT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  ASSERT_TRUE(app_->Stop());
  auto reply = held.get();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().Is(quorapperr::Halting)) << reply.error().Text();
  EXPECT_EQ(count("upload", "where completed_time = 0"), fill + 1);
}

// A halt while NewAttachmentBytes waits for its request: the caller is told Halting at once
// while the request goes on to its end, so the file's fate is the request's. Whatever the
// request did, no attachment row names a missing file and no file is left that no row
// names. The request is held at a seam of its local write until the caller has returned;
// in one case a second NewAttachmentBytes waits behind it and is never run.
struct HaltCase {
  const char* seam;
  bool queued;
};
void PrintTo(const HaltCase& c, std::ostream* os) {
  *os << c.seam << (c.queued ? ", one queued" : "");
}

class AttachmentHaltTest : public AttachmentOpsTest,
                           public ::testing::WithParamInterface<HaltCase> {
 protected:
  // The files of the attachment directory, sorted.
  std::vector<std::string> Files() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_P(AttachmentHaltTest, NewAttachmentBytesLeavesNoRowWithoutItsFile) {
  using namespace std::chrono_literals;
  const std::vector<std::string> before = Files();
  std::future<Result<std::string>> call, queued;
  std::promise<void> reached;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Lets the held request go on however the test ends (before the calls are waited for).
  struct Release {
    std::promise<void>& p;
    ~Release() {
      try {
        p.set_value();
      } catch (const std::future_error&) {
      }
    }
  } release_guard{release};
  std::atomic<bool> held{false};
  app_->SetAttachmentStoreHookForTest([&, released](std::string_view seam) {
    if (seam != GetParam().seam || held.exchange(true)) return;
    reached.set_value();
    released.wait();
  });
  call = std::async(std::launch::async, [&] { return app_->NewAttachmentBytes(org_, "halted"); });
  ASSERT_EQ(reached.get_future().wait_for(20s), std::future_status::ready);
  if (GetParam().queued) {
    queued = std::async(std::launch::async, [&] { return app_->NewAttachmentBytes(org_, "queued"); });
    ASSERT_TRUE(testing::Eventually([&] { return Files().size() == before.size() + 2; }));
  }

  ASSERT_TRUE(app_->Stop());
  for (auto* f : {&call, &queued}) {
    if (!f->valid()) continue;
    Result<std::string> reply = f->get();
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().Is(quorapperr::Halting)) << reply.error().Text();
  }
  release.set_value();
  app_.reset();  // the request's task is joined: the request has ended

  auto rows = store_->EnumerateRowsAs<client_backend::AttachmentRow>("", {});
  ASSERT_TRUE(rows) << rows.error().Text();
  std::set<std::string> named;
  for (const auto& row : *rows) {
    named.insert(row->Plaintext_file_path);
    EXPECT_TRUE(fs::exists(row->Plaintext_file_path))
        << "attachment " << util::HexLower(row->Id) << " names the missing file "
        << row->Plaintext_file_path;
  }
  // The held request was answered by the server before the halt: its rows are committed.
  EXPECT_EQ(rows->size(), 1u);
  for (const std::string& file : Files()) {
    EXPECT_TRUE(named.contains(file)) << file << " is named by no attachment row";
  }
}

INSTANTIATE_TEST_SUITE_P(Seams, AttachmentHaltTest,
                         ::testing::Values(HaltCase{"reply read", false},
                                           HaltCase{"rows stored", false},
                                           HaltCase{"committed", false},
                                           HaltCase{"reply read", true}),
                         [](const ::testing::TestParamInfo<HaltCase>& info) {
                           std::string name = info.param.seam;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name + (info.param.queued ? "_WithOneQueued" : "");
                         });

}  // namespace
}  // namespace quor::apptesting
