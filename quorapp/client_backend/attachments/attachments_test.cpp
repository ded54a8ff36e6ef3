// Attachment rows, the upload and download queues, and moving a decrypted copy.

#include "quorapp/client_backend/attachments/attachments.h"

#include "quorapp/quorapperr/quorapperr.h"
#include "testing/store/backend_fixture.h"
#include "testing/store/test_rows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quor::client_backend {
namespace {

using namespace testing;

// Runs Attachments against the fixture's store and checks results through its own listings, direct
// SQL and the file system. The queue helpers take a download flag, so one test body covers both
// queues; Queue works inside a fixture write, while the completing and cancelling helpers let
// Attachments open its own. PlaintextPathTest adds a real file with a stored row pointing at it.
// Its tests then compare three things that can differ: the file, the stored path and the row
// object handed out earlier.
class AttachmentsTest : public BackendFixture {
 protected:
  Attachments attachments() { return Attachments(*backend_); }

  // Queues a transfer of one kind; the error of the store, or nothing.
  Result<std::shared_ptr<PendingAttachment>> Queue(bool download, BytesView id, uint64_t start) {
    // Starts as an error, so a write that never ran the lambda cannot pass for a successful store.
    Result<std::shared_ptr<PendingAttachment>> out = Fail("not run");
    InWrite([&](WriteTx& tx) {
      if (download) {
        auto r = attachments().StoreAttachmentDownload(tx, id, Id(1, 'o'), Id(1, 'c'), Id(1, 'm'),
                                                       start);
        out = r ? Result<std::shared_ptr<PendingAttachment>>(*r) : Fail(r.error());
      } else {
        auto r = attachments().StoreAttachmentUpload(tx, id, Id(1, 'o'), start);
        out = r ? Result<std::shared_ptr<PendingAttachment>>(*r) : Fail(r.error());
      }
    });
    return out;
  }
  // Gives the ids in the order the listing returned them, which lets the tests check sorting as
  // well as membership. A failed listing records a test failure and yields an empty list.
  std::vector<Bytes> Pending(bool download) {
    std::vector<Bytes> ids;
    if (download) {
      auto rows = attachments().EnumerateAttachmentDownQueueRows();
      EXPECT_TRUE(rows);
      if (rows)
        for (auto& r : *rows) ids.push_back(r->Id);
    } else {
      auto rows = attachments().EnumerateAttachmentUploadQueueRows();
      EXPECT_TRUE(rows);
      if (rows)
        for (auto& r : *rows) ids.push_back(r->Id);
    }
    return ids;
  }
  Result<void> Complete(bool download, BytesView id) {
    return download ? attachments().MarkAttachmentDownloadComplete(id)
                    : attachments().MarkAttachmentUploadComplete(id);
  }
  Result<void> Cancel(bool download, BytesView id) {
    return download ? attachments().DeleteAttachmentDownload(id)
                    : attachments().DeleteAttachmentUpload(id);
  }
};

TEST_F(AttachmentsTest, QueuesOfBothKinds) {
  for (bool download : {false, true}) {
    SCOPED_TRACE(download ? "download" : "upload");
    // Both rounds use the same store, so the tag keeps upload ids apart from download ids.
    const char tag = download ? 'D' : 'U';
    auto a = Queue(download, Id(1, tag), 300);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ((*a)->IsDownload(), download);
    EXPECT_TRUE((*a)->IsStarted());
    // A start time of 0 means not started, yet the row is still pending and sorts first.
    auto b = Queue(download, Id(2, tag), 0);
    ASSERT_TRUE(b);
    EXPECT_FALSE((*b)->IsStarted());
    ASSERT_TRUE(Queue(download, Id(3, tag), 100));
    ASSERT_TRUE(Queue(download, Id(4, tag), 50));

    // The refused duplicate must leave no trace: the listing below still has four ids, with id 1
    // once.
    auto twice = Queue(download, Id(1, tag), 999);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), quorapperr::NoRowsAffected);

    // Start times 0, 50, 100 and 300 belong to ids 2, 4, 3 and 1, so the expected order differs
    // from the order of queueing.
    EXPECT_EQ(Pending(download),
              (std::vector<Bytes>{Id(2, tag), Id(4, tag), Id(3, tag), Id(1, tag)}));

    ASSERT_TRUE(Complete(download, Id(4, tag)));
    ASSERT_TRUE(Complete(download, Id(9, tag)));  // unknown: no error
    EXPECT_EQ(Cancel(download, Id(4, tag)).error(), quorapperr::NoRowsAffected);  // complete
    EXPECT_EQ(Cancel(download, Id(9, tag)).error(), quorapperr::NoRowsAffected);  // unknown
    ASSERT_TRUE(Cancel(download, Id(3, tag)));
    // Id 4 left the listing by completion and id 3 by deletion, so ids 2 and 1 remain.
    EXPECT_EQ(Pending(download), (std::vector<Bytes>{Id(2, tag), Id(1, tag)}));

    // The completed row stays in its table.
    auto tx = backend_->StartReadTransaction();
    ASSERT_TRUE(tx);
    int64_t rows = 0;
    std::string table = download ? "attachment_download_queue" : "attachment_upload_queue";
    // Counts in the table itself, because the listing leaves out completed rows.
    ASSERT_TRUE((*tx)->QueryRow("select count(*) from " + table).Scan({&rows}));
    // The read must be closed before the next round, whose operations open writes of their own on
    // this store.
    ASSERT_TRUE((*tx)->Close());
    // Four rows were queued, the duplicate added none, the completion kept its row and one
    // cancellation removed one: 4 - 1 = 3.
    EXPECT_EQ(rows, 3);
  }
}

// Uses one id for an attachment row and an upload row, to show that looking up or changing one
// does not disturb the other.
TEST_F(AttachmentsTest, AttachmentRowsAndQueueRowsShareIds) {
  const Bytes id = Id(1, 'f');
  InWrite([&](WriteTx& tx) {
    ASSERT_TRUE(attachments().StoreAttachment(tx, id, 5, "/first", 10, "d", "m", "k"));
    ASSERT_TRUE(
        attachments().StoreAttachment(tx, id, 6, "/second", 20, "d", "m", "k"));  // kept out
  });
  ASSERT_TRUE(Queue(false, id, 1));
  ASSERT_EQ(Pending(false).size(), 1u);  // the queue row is now cached under the id
  auto row = backend_->FindAttachmentRowByHash(id);
  ASSERT_TRUE(row) << row.error().Text();
  // The first store wins: path "/first" and length 10 remain, not "/second" and 20.
  EXPECT_EQ((*row)->Plaintext_file_path, "/first");
  EXPECT_EQ((*row)->Ciphertext_length, 10);

  ASSERT_TRUE(attachments().SetAttachmentPlaintextFilePath(id, "/third"));
  // No row has this id; the update matches nothing and still succeeds.
  ASSERT_TRUE(attachments().SetAttachmentPlaintextFilePath(Id(9, 'f'), "/none"));
  // The cached row is dropped, not written: the next lookup reads the new path, and the
  // row handed out before keeps the old one.
  EXPECT_EQ(backend_->FindAttachmentRowByHash(id).value()->Plaintext_file_path, "/third");
  EXPECT_EQ((*row)->Plaintext_file_path, "/first");
  // The upload row is still listed after the attachment under the same id was changed and dropped
  // from the cache.
  EXPECT_EQ(Pending(false).size(), 1u);
}

// Each test starts with old.bin on disk, an attachment row that stores its path, and row_ as
// looked up before any move.
class PlaintextPathTest : public AttachmentsTest {
 protected:
  void SetUp() override {
    AttachmentsTest::SetUp();
    old_ = dir_.Join("old.bin");
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before a test renames it.
    std::ofstream(old_) << "plain";
    InWrite([&](WriteTx& tx) {
      ASSERT_TRUE(attachments().StoreAttachment(tx, id_, 1, old_, 5, "", "", ""));
    });
    row_ = backend_->FindAttachmentRowByHash(id_).value();
  }
  std::string StoredPath() {
    // Drops the cached row first, so the lookup has to read the store. Otherwise a cached old path
    // could hide a changed stored one.
    internals().rowCache().Delete(id_);
    return backend_->FindAttachmentRowByHash(id_).value()->Plaintext_file_path;
  }
  const Bytes id_ = Id(1, 'f');
  std::string old_;
  std::shared_ptr<AttachmentRow> row_;
};

TEST_F(PlaintextPathTest, MovesTheFileAndTheStoredPath) {
  const std::string moved = dir_.Join("new.bin");
  ASSERT_TRUE(attachments().UpdatePlaintextPath(*row_, moved));
  EXPECT_TRUE(std::filesystem::exists(moved));
  EXPECT_FALSE(std::filesystem::exists(old_));
  EXPECT_EQ(row_->Plaintext_file_path, old_);  // the object keeps its old path
  // Looks up directly instead of through StoredPath, so it also shows that the update itself made
  // the cache forget the row.
  EXPECT_EQ(backend_->FindAttachmentRowByHash(id_).value()->Plaintext_file_path, moved);
}

TEST_F(PlaintextPathTest, AFailedRenameChangesNothing) {
  // The target's parent directories do not exist, so the rename fails before any write is started.
  auto r = attachments().UpdatePlaintextPath(*row_, dir_.Join("no/such/dir/new.bin"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::filesystem::exists(old_));
  EXPECT_EQ(StoredPath(), old_);
}

TEST_F(PlaintextPathTest, AFailedUpdateMovesTheFileBack) {
  auto tx = backend_->StartBlockingTransaction();
  ASSERT_TRUE(tx);
  // The trigger refuses every update of the attachment table. The rename therefore succeeds and
  // the statement after it fails, which is the path that has to move the file back.
  ASSERT_TRUE((*tx)->Exec(
      "create trigger refuse_path before update on attachment begin select raise(abort, 'refused'); end"));
  // Commits the trigger and ends this transaction, since UpdatePlaintextPath opens its own write.
  ASSERT_TRUE((*tx)->Close());

  auto log = dbutil::testing::LogCapture::Install();
  const std::string moved = dir_.Join("new.bin");
  auto r = attachments().UpdatePlaintextPath(*row_, moved);
  ASSERT_FALSE(r);
  // The caller must see the trigger's message, the original cause, and not something from the
  // rollback.
  EXPECT_NE(r.error().Text().find("refused"), std::string::npos) << r.error().Text();
  EXPECT_TRUE(std::filesystem::exists(old_));
  EXPECT_FALSE(std::filesystem::exists(moved));
  EXPECT_EQ(log->Count("Rolling back to the old filename"), 1);
  dbutil::testing::LogCapture::Uninstall();
  EXPECT_EQ(StoredPath(), old_);
}

}  // namespace
}  // namespace quor::client_backend
