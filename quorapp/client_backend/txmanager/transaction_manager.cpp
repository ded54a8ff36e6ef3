#include "quorapp/client_backend/txmanager/transaction_manager.h"

#include "quorlib/quorlog/log.h"

#include <pthread.h>

#include <unordered_map>
#include <utility>

namespace quor::client_backend {

const Error ErrTransactionManagerClosed = Error::New("transaction manager is closed");

namespace {

Result<void> Run(dbutil::Conn& conn, const char* statement) {
  QUOR_TRY(conn.Exec(statement));
  return Ok();
}

}  // namespace

// The manager task's side of TxEffects: keeps the requests the scheduler has not answered
// yet, runs the statements, and sends the replies. Used by the manager task alone.
class TransactionManager::Driver final : public TxEffects {
 public:
  explicit Driver(TransactionManager& m) : m_(m) {}

  void Add(TxRequestId id, Request r) { pending_.emplace(id, std::move(r)); }

  Result<void> RunSetup(TxRequestId id) override {
    Request& r = pending_.at(id);
    if (!r.setup) return Ok();
    return r.setup(m_.central_, m_);
  }
  Result<void> Begin() override { return Run(m_.central_, "BEGIN"); }
  Result<void> Commit() override { return Run(m_.central_, "COMMIT"); }
  bool InTransaction() override { return !m_.central_.Autocommit(); }
  Result<void> Rollback() override { return Run(m_.central_, "ROLLBACK"); }
  void SendRowBatch() override { m_.notify_.sendQueuedNotifications(); }
  void DiscardRowBatch() override {
    auto rows = m_.notify_.discardQueuedNotifications();
    if (m_.onDiscardedRows_) m_.onDiscardedRows_(std::move(rows));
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
      a.read.reset(new ReadTx(m_, *c, pending_.at(id).what.schema, conn));
    }
    Answer(id, std::move(a));
  }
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
    r.answer.Send(std::move(a));
  }

  TransactionManager& m_;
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
      attached_(*ops_) {}

std::unique_ptr<TransactionManager> TransactionManager::newTransactionManager(
    dbutil::Conn& central, TxManagerOptions options) {
  std::unique_ptr<TransactionManager> m(new TransactionManager(central, std::move(options)));
  m->task_ = std::thread([p = m.get()] { p->run(); });
  return m;
}

TransactionManager::~TransactionManager() { Quit(); }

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
  Driver d(*this);
  TxScheduler scheduler(d);
  TxRequestId next = 1;
  while (std::optional<Request> r = requests_.Receive()) {
    const TxRequestId id = next++;
    r->what.id = id;
    const TxRequest what = r->what;
    d.Add(id, std::move(*r));
    if (!scheduler.Handle(what)) break;
  }
  // Later requests fail at once; the unanswered ones are abandoned when `d` goes.
  requests_.Close();
}

TransactionManager::Reply TransactionManager::roundTrip(Request r) {
  auto [sender, receiver] = MakeReply<Reply>();
  r.answer = std::move(sender);
  Reply closed;
  closed.error = ErrTransactionManagerClosed;
  if (requests_.Send(r) != SendStatus::kSent) return closed;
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

Result<void> TransactionManager::closeTx(TxRequestType type, const std::string& schema,
                                         DbConn conn) {
  Request r;
  r.what.type = type;
  r.what.schema = schema;
  r.what.conn = conn;
  Reply a = roundTrip(std::move(r));
  if (a.error) return Fail(*a.error);
  return Ok();
}

}  // namespace quor::client_backend
