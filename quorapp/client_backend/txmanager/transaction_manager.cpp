#include "quorapp/client_backend/txmanager/transaction_manager.h"

#include "quorlib/quorlog/log.h"

#include <pthread.h>
#include <sqlite3.h>

#include <iterator>
#include <optional>
#include <unordered_map>
#include <utility>

namespace quor::client_backend {

const Error ErrTransactionManagerClosed = Error::New("transaction manager is closed");

// The commit hook of the central connection. While a write is open, only its own COMMIT
// may commit there. Any other commit is a statement of the write that runs in autocommit
// mode because SQLite rolled the write's transaction back under it (after a failed
// statement, the write's own or another task's read beside it), which would commit on its
// own: SQLite turns it into a rollback, and the statement fails.
int TransactionManager::refuseCommitsInsideAWrite(void* manager) {
  return static_cast<TransactionManager*>(manager)->writeOpen_.load() ? 1 : 0;
}

// The rollback hook of the central connection: a rollback of the whole transaction while a
// write is open, other than the manager's own, means the write's transaction is gone, also
// when a statement of the write has opened another one since (a SAVEPOINT run in autocommit
// mode begins one).
void TransactionManager::noteRollbacksInsideAWrite(void* manager) {
  auto* m = static_cast<TransactionManager*>(manager);
  if (m->writeOpen_.load()) m->writeLost_.store(true);
}

namespace {

// Adds `table` to `tables` unless it is there: names given by the manager's watched tables,
// compared by where they lie.
void NoteTable(std::vector<std::string_view>& tables, std::string_view table) {
  for (std::string_view t : tables) {
    if (t.data() == table.data()) return;
  }
  tables.push_back(table);
}

}  // namespace

void TransactionManager::noteChangedRow(void* manager, sqlite3* db, int op, const char* schema,
                                        const char* table, long long, long long) {
  // A new row, the most of a write's rows, has no older copy that a reader beside the
  // write could have cached: it is passed over first.
  if (op == SQLITE_INSERT) return;
  auto* m = static_cast<TransactionManager*>(manager);
  auto watched = m->watched_.find(std::string_view(table));
  if (watched == m->watched_.end()) return;
  const std::string_view name = watched->first;
  const bool removed = op == SQLITE_DELETE;
  std::lock_guard lock(m->changedMu_);
  ChangedRows& changed = m->changed_;
  // A write's rows mostly come from one schema: the last row's is looked at first.
  uint32_t s = m->lastSchema_;
  if (s >= changed.schemas.size() || changed.schemas[s].name != schema) {
    s = 0;
    while (s < changed.schemas.size() && changed.schemas[s].name != schema) ++s;
    if (s == changed.schemas.size())
      changed.schemas.push_back(ChangedSchema{schema, {}, {}, false});
    m->lastSchema_ = s;
  }
  ChangedSchema& noted = changed.schemas[s];
  NoteTable(noted.changed, name);
  if (removed) NoteTable(noted.removed, name);
  if (noted.overflowed) return;
  if (changed.rows.size() >= m->notedRowsBound_) {
    // The schema's rows are told as a whole from now on: those noted so far are dropped.
    std::erase_if(changed.rows, [s](const ChangedRow& row) { return row.schema == s; });
    noted.overflowed = true;
    return;
  }
  sqlite3_value* value = nullptr;
  if (sqlite3_preupdate_old(db, watched->second.id, &value) != SQLITE_OK || value == nullptr) return;
  ChangedRow row;
  row.schema = s;
  row.table = name;
  const void* id = sqlite3_value_blob(value);
  if (id != nullptr) row.id.assign(static_cast<const char*>(id), sqlite3_value_bytes(value));
  if (watched->second.category >= 0 &&
      sqlite3_preupdate_old(db, watched->second.category, &value) == SQLITE_OK && value != nullptr) {
    row.category = sqlite3_value_int64(value);
  }
  row.removed = removed;
  changed.rows.push_back(std::move(row));
}

ChangedRows TransactionManager::takeChangedRows() {
  ChangedRows rows;
  std::lock_guard lock(changedMu_);
  std::swap(rows, changed_);
  lastSchema_ = 0;
  return rows;
}

namespace {

Result<void> Run(dbutil::Conn& conn, const char* statement) {
  QUOR_TRY(conn.Exec(statement));
  return Ok();
}

}  // namespace

// The manager's side of TxEffects: keeps the requests the scheduler has not answered yet,
// runs the statements, and sends the replies. Used in passes only, under the manager's
// state lock (the statements of COMMIT, setups and BEGIN run on the manager's task alone).
class TransactionManager::Driver final : public TxEffects {
 public:
  explicit Driver(TransactionManager& m) : m_(m) {}

  void Add(TxRequestId id, Request r) { pending_.emplace(id, std::move(r)); }
  // Drops every unanswered request, which abandons its reply.
  void AbandonAll() { pending_.clear(); }

  Result<void> RunSetup(TxRequestId id) override {
    Request& r = pending_.at(id);
    if (!r.setup) return Ok();
    return r.setup(m_.central_, m_);
  }
  Result<void> Begin() override {
    QUOR_TRY(Run(m_.central_, "BEGIN"));
    m_.writeLost_.store(false);
    m_.writeOpen_.store(true);
    return Ok();
  }
  void WriteEnded() override { m_.writeOpen_.store(false); }
  Result<void> Commit() override { return Run(m_.central_, "COMMIT"); }
  bool InTransaction() override { return !m_.central_.Autocommit(); }
  Result<void> Rollback() override { return Run(m_.central_, "ROLLBACK"); }
  // The rows the committed write discarded before (WriteTx::Discard) are forgotten as a
  // failed commit's are: a read beside the write may have read one of them before the
  // discard and put it into the row cache after the discard emptied it; every such read
  // has closed by now. So are the rows it changed or removed (ChangedRow), before its row
  // batch leaves: a receiver of the batch may look them up at once.
  void SendRowBatch() override {
    if (NoteChangedRows()) {
      batch_ = m_.notify_.takeQueued();
    } else {
      m_.notify_.sendQueuedNotifications();
    }
    if (auto aside = m_.notify_.takeSetAside(); !aside.empty()) ForgetAfterPass(std::move(aside));
  }
  void DiscardRowBatch() override {
    (void)NoteChangedRows();
    ForgetAfterPass(m_.notify_.discardQueuedNotifications());
  }
  void BlockingEnded() override { (void)NoteChangedRows(); }
  // After each pass of the manager's task and of a closer's own pass, with the state lock
  // released. The state is read and changed under the lock (other passes may answer
  // meanwhile; their replies are held as well until the rows are forgotten). One task
  // finishes a discarded batch: another that comes meanwhile leaves it, and its held
  // replies, to that task.
  // The rows of a failed commit (or of a roll-back close, or discarded by a committed
  // write) go to onDiscardedRows after the pass, and the rows the write changed or removed
  // to onChangedRows, outside the state lock (the store takes its cache locks there, which
  // its tasks hold while they start reads); the pass's replies wait until then, so that no
  // one hears of the close before the store has forgotten those rows, and so does the row
  // batch of a commit that changed rows.
  void ForgetAfterPass(std::vector<std::shared_ptr<Row>> rows) {
    discarded_.insert(discarded_.end(), std::make_move_iterator(rows.begin()),
                      std::make_move_iterator(rows.end()));
    discard_ = true;
    afterPass_ = true;
  }
  // Takes the rows changed since the last close for forgetting after the pass: true when
  // there are some.
  bool NoteChangedRows() {
    ChangedRows rows = m_.takeChangedRows();
    if (rows.empty()) return false;
    changedRows_.push_back(std::move(rows));
    afterPass_ = true;
    return true;
  }
  void FinishPass() {
    std::vector<std::shared_ptr<Row>> rows;
    std::vector<ChangedRows> changed;
    std::optional<std::vector<std::shared_ptr<Row>>> batch;
    bool discard = false;
    {
      std::lock_guard lock(m_.stateMu_);
      if (!afterPass_ || finishing_) return;
      finishing_ = true;
      rows.swap(discarded_);
      changed.swap(changedRows_);
      batch.swap(batch_);
      discard = std::exchange(discard_, false);
    }
    if (discard && m_.onDiscardedRows_) m_.onDiscardedRows_(std::move(rows));
    if (m_.onChangedRows_) {
      for (ChangedRows& rows : changed) m_.onChangedRows_(std::move(rows));
    }
    if (batch) m_.notify_.sendRows(std::move(*batch));
    std::vector<std::pair<ReplySender<Reply>, Reply>> held;
    {
      std::lock_guard lock(m_.stateMu_);
      afterPass_ = false;
      finishing_ = false;
      held.swap(heldReplies_);
    }
    for (auto& [sender, reply] : held) sender.Send(std::move(reply));
  }
  bool AttachedCentrally(const std::string& schema) override {
    return m_.attached_.attachedCentrally(schema);
  }
  Result<MemoryRead> OpenMemoryRead(const std::string& schema) override {
    return m_.attached_.memoryConnectedReadTx(schema);
  }
  Result<void> CloseMemoryRead(const std::string& schema) override {
    return m_.attached_.closeMemoryRead(schema);
  }

  void GrantWrite(TxRequestId id) override {
    Reply a;
    a.write.reset(new WriteTx(m_, m_.central_));
    Answer(id, std::move(a));
  }
  void GrantBlocking(TxRequestId id) override {
    Reply a;
    a.blocking.reset(new BlockingTx(m_, m_.central_));
    Answer(id, std::move(a));
  }
  void GrantRead(TxRequestId id, DbConn conn) override {
    Reply a;
    dbutil::Conn* c = m_.ops_->Connection(conn);
    if (c == nullptr) {
      a.error = Error::New("the in-memory connection is not open");
    } else {
      const TxRequest& what = pending_.at(id).what;
      a.read.reset(new ReadTx(m_, *c, what.schema, conn, what.writers));
    }
    Answer(id, std::move(a));
  }
  void GrantHold(TxRequestId id) override { Answer(id, Reply{}); }
  void Refuse(TxRequestId id, Error err) override {
    Reply a;
    a.error = std::move(err);
    Answer(id, std::move(a));
  }
  void ReplyClose(TxRequestId id, Result<void> result) override {
    Reply a;
    if (!result) a.error = result.error();
    Answer(id, std::move(a));
  }

 private:
  void Answer(TxRequestId id, Reply a) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    Request r = std::move(it->second);
    pending_.erase(it);
    if (afterPass_) {
      heldReplies_.emplace_back(std::move(r.answer), std::move(a));
      return;
    }
    r.answer.Send(std::move(a));
  }

  TransactionManager& m_;
  // The rows to forget after the pass (ForgetAfterPass) and the replies held back until
  // they are forgotten (FinishPass); under the state lock.
  bool afterPass_ = false;
  bool finishing_ = false;  // a task is forgetting the discarded rows (FinishPass)
  bool discard_ = false;    // onDiscardedRows is due (with discarded_, possibly none)
  std::vector<std::shared_ptr<Row>> discarded_;
  std::vector<ChangedRows> changedRows_;  // for onChangedRows, by close
  // The row batch of a commit that changed rows, sent once they are forgotten.
  std::optional<std::vector<std::shared_ptr<Row>>> batch_;
  std::vector<std::pair<ReplySender<Reply>, Reply>> heldReplies_;
  // Requests received and not answered yet, by id. Dropped unanswered when the task ends,
  // which abandons their replies.
  std::unordered_map<TxRequestId, Request> pending_;
};

TransactionManager::TransactionManager(dbutil::Conn& central, TxManagerOptions options)
    : central_(central),
      store_(options.store),
      finder_(options.finder ? std::move(options.finder) : NewDeadlockFinder()),
      ops_(options.ops ? std::move(options.ops) : std::make_unique<SqliteChannelDbOps>(central)),
      onDiscardedRows_(std::move(options.onDiscardedRows)),
      onDiscardedWrite_(std::move(options.onDiscardedWrite)),
      beforeWriteStatement_(std::move(options.beforeWriteStatement)),
      watched_(std::move(options.watchedTables)),
      onChangedRows_(std::move(options.onChangedRows)),
      notedRowsBound_(options.notedRowsBound),
      attached_(*ops_),
      driver_(std::make_unique<Driver>(*this)),
      scheduler_(std::make_unique<TxScheduler>(*driver_)) {
  sqlite3_commit_hook(central_.Raw(), &refuseCommitsInsideAWrite, this);
  sqlite3_rollback_hook(central_.Raw(), &noteRollbacksInsideAWrite, this);
  if (!watched_.empty()) sqlite3_preupdate_hook(central_.Raw(), &noteChangedRow, this);
}

std::unique_ptr<TransactionManager> TransactionManager::newTransactionManager(
    dbutil::Conn& central, TxManagerOptions options) {
  std::unique_ptr<TransactionManager> m(new TransactionManager(central, std::move(options)));
  m->task_ = std::thread([p = m.get()] { p->run(); });
  return m;
}

TransactionManager::~TransactionManager() {
  Quit();
  // The connection outlives the manager.
  sqlite3_commit_hook(central_.Raw(), nullptr, nullptr);
  sqlite3_rollback_hook(central_.Raw(), nullptr, nullptr);
  sqlite3_preupdate_hook(central_.Raw(), nullptr, nullptr);
}

void TransactionManager::Quit() {
  std::call_once(quitOnce_, [this] {
    Request quit;
    quit.what.type = TxRequestType::kQuit;
    (void)requests_.Send(quit);
    if (task_.joinable()) task_.join();
  });
}

void TransactionManager::run() {
  pthread_setname_np(pthread_self(), "txmanager");
  while (std::optional<Request> r = requests_.Receive()) {
    bool more;
    {
      std::lock_guard lock(stateMu_);
      more = handleLocked(std::move(*r));
    }
    // A pass that discarded a row batch is finished by the task that ran it (a read's own
    // pass never commits).
    driver_->FinishPass();
    if (!more) break;
  }
  // Later requests fail at once; the unanswered ones are abandoned.
  {
    std::lock_guard lock(stateMu_);
    quit_ = true;
    driver_->AbandonAll();
  }
  requests_.Close();
}

bool TransactionManager::handleLocked(Request r) {
  const TxRequestId id = nextId_++;
  r.what.id = id;
  const TxRequest what = r.what;
  driver_->Add(id, std::move(r));
  if (scheduler_->Handle(what)) return true;
  quit_ = true;
  return false;
}

TransactionManager::Reply TransactionManager::roundTrip(Request r) {
  auto [sender, receiver] = MakeReply<Reply>();
  r.answer = std::move(sender);
  Reply closed;
  closed.error = ErrTransactionManagerClosed;
  bool handled = false;
  bool committed = false;  // this task ran a write's close pass, and its commit
  if (r.what.type == TxRequestType::kStartRead || r.what.type == TxRequestType::kCloseRead ||
      r.what.type == TxRequestType::kCloseWrite) {
    std::lock_guard lock(stateMu_);
    if (quit_) return closed;
    committed = scheduler_->closerPass(r.what);
    if (committed || scheduler_->readOnlyPass(r.what)) {
      (void)handleLocked(std::move(r));
      handled = true;
    }
  }
  // A failed commit's rows are forgotten, and the replies held meanwhile sent, after the
  // pass and outside the lock, as the manager's task does after its passes.
  if (committed) driver_->FinishPass();
  if (!handled && requests_.Send(r) != SendStatus::kSent) return closed;
  ReplyWait<Reply> got = receiver.Wait();
  if (got.status != ReplyStatus::kReplied) return closed;
  return std::move(*got.value);
}

Result<std::unique_ptr<WriteTx>> TransactionManager::StartWriteTransaction() {
  return StartWriteTransactionWithSetup(nullptr);
}

Result<std::unique_ptr<WriteTx>> TransactionManager::StartWriteTransactionWithSetup(
    WriteSetup setup) {
  finder_->StartWriteTransaction();
  Request r;
  r.what.type = TxRequestType::kStartWrite;
  r.setup = std::move(setup);
  Reply a = roundTrip(std::move(r));
  if (!a.write) {
    finder_->CloseWriteTransaction();
    return Fail(a.error.value_or(ErrTransactionManagerClosed));
  }
  return std::move(a.write);
}

Result<std::unique_ptr<WriteTx>> TransactionManager::StartWriteTransactionForChannel(
    const std::string& schema) {
  if (schema.empty()) return StartWriteTransaction();
  return StartWriteTransactionWithSetup(attachChannelDbsFactory({schema}));
}

WriteSetup TransactionManager::attachChannelDbsFactory(std::vector<std::string> names) {
  return [names = std::move(names)](dbutil::Conn&, TransactionManager& m) {
    return m.attachments().attachChannelDbs(names);
  };
}

Result<std::unique_ptr<ReadTx>> TransactionManager::StartReadTransaction() {
  return StartReadTransactionForChannel("");
}

Result<std::unique_ptr<ReadTx>> TransactionManager::StartReadTransactionForChannel(
    const std::string& schema) {
  finder_->StartReadTransaction();
  Request r;
  r.what.type = TxRequestType::kStartRead;
  r.what.schema = schema;
  r.what.writers = holder_.load() == std::this_thread::get_id();
  Reply a = roundTrip(std::move(r));
  if (!a.read) {
    finder_->CloseReadTransaction();
    return Fail(a.error.value_or(ErrTransactionManagerClosed));
  }
  return std::move(a.read);
}

Result<std::unique_ptr<dbutil::QueryCloser>> TransactionManager::StartQueryCloser() {
  QUOR_TRY_ASSIGN(std::unique_ptr<ReadTx> read, StartReadTransaction());
  return std::unique_ptr<dbutil::QueryCloser>(std::move(read));
}

Result<std::unique_ptr<BlockingTx>> TransactionManager::StartBlockingTransaction() {
  finder_->StartBlockingTransaction();
  Request r;
  r.what.type = TxRequestType::kStartBlocking;
  Reply a = roundTrip(std::move(r));
  if (!a.blocking) {
    finder_->CloseBlockingTransaction();
    return Fail(a.error.value_or(ErrTransactionManagerClosed));
  }
  return std::move(a.blocking);
}

Result<void> TransactionManager::HoldReads(std::vector<std::string> held) {
  holder_.store(std::this_thread::get_id());
  Request r;
  r.what.type = TxRequestType::kHoldReads;
  r.what.held = std::move(held);
  Reply a = roundTrip(std::move(r));
  if (a.error) {
    holder_.store(std::thread::id());
    return Fail(*a.error);
  }
  return Ok();
}

size_t TransactionManager::readsWaiting() {
  std::lock_guard lock(stateMu_);
  return scheduler_->pendingReads();
}

Result<void> TransactionManager::ReleaseReads() {
  Request r;
  r.what.type = TxRequestType::kReleaseReads;
  Reply a = roundTrip(std::move(r));
  holder_.store(std::thread::id());
  if (a.error) return Fail(*a.error);
  return Ok();
}

Result<void> TransactionManager::closeTx(TxRequestType type, const std::string& schema, DbConn conn,
                                         bool writers, bool rollBack) {
  // The close of the write ends its hold of other reads.
  if (type == TxRequestType::kCloseWrite) holder_.store(std::thread::id());
  Request r;
  r.what.type = type;
  r.what.schema = schema;
  r.what.conn = conn;
  r.what.writers = writers;
  r.what.rollBack = rollBack;
  Reply a = roundTrip(std::move(r));
  if (a.error) return Fail(*a.error);
  return Ok();
}

}  // namespace quor::client_backend
