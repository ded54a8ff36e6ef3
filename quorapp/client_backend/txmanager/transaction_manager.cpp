#include "quorapp/client_backend/txmanager/transaction_manager.h"

#include <pthread.h>

#include <unordered_map>
#include <utility>

#include "quorlib/quorlog/log.h"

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
class transactionManager::driver final : public TxEffects {
 public:
  explicit driver(transactionManager& m) : m_(m) {}

  void Add(TxRequestId id, request r) { pending_.emplace(id, std::move(r)); }

  Result<void> RunSetup(TxRequestId id) override {
    request& r = pending_.at(id);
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
  bool AttachedCentrally(const std::string& schema) override { return m_.attached_.attachedCentrally(schema); }
  Result<MemoryRead> OpenMemoryRead(const std::string& schema) override {
    return m_.attached_.memoryConnectedReadTx(schema);
  }
  Result<void> CloseMemoryRead(const std::string& schema) override { return m_.attached_.closeMemoryRead(schema); }

  void GrantWrite(TxRequestId id) override {
    reply a;
    a.write.reset(new WriteTx(m_, m_.central_));
    Answer(id, std::move(a));
  }
  void GrantBlocking(TxRequestId id) override {
    reply a;
    a.blocking.reset(new BlockingTx(m_, m_.central_));
    Answer(id, std::move(a));
  }
  void GrantRead(TxRequestId id, DbConn conn) override {
    reply a;
    dbutil::Conn* c = m_.ops_->Connection(conn);
    if (c == nullptr) {
      a.error = Error::New("the in-memory connection is not open");
    } else {
      a.read.reset(new ReadTx(m_, *c, pending_.at(id).what.schema, conn));
    }
    Answer(id, std::move(a));
  }
  void Refuse(TxRequestId id, Error err) override {
    reply a;
    a.error = std::move(err);
    Answer(id, std::move(a));
  }
  void ReplyClose(TxRequestId id, Result<void> result) override {
    reply a;
    if (!result) a.error = result.error();
    Answer(id, std::move(a));
  }

 private:
  void Answer(TxRequestId id, reply a) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    request r = std::move(it->second);
    pending_.erase(it);
    r.answer.Send(std::move(a));
  }

  transactionManager& m_;
  // Requests received and not answered yet, by id. Dropped unanswered when the task ends,
  // which abandons their replies.
  std::unordered_map<TxRequestId, request> pending_;
};

transactionManager::transactionManager(dbutil::Conn& central, TxManagerOptions options)
    : central_(central),
      store_(options.store),
      finder_(options.finder ? std::move(options.finder) : NewDeadlockFinder()),
      ops_(options.ops ? std::move(options.ops) : std::make_unique<sqliteChannelDbOps>(central)),
      onDiscardedRows_(std::move(options.onDiscardedRows)),
      attached_(*ops_) {}

std::unique_ptr<transactionManager> transactionManager::newTransactionManager(dbutil::Conn& central,
                                                                              TxManagerOptions options) {
  std::unique_ptr<transactionManager> m(new transactionManager(central, std::move(options)));
  m->task_ = std::thread([p = m.get()] { p->run(); });
  return m;
}

transactionManager::~transactionManager() { Quit(); }

void transactionManager::Quit() {
  std::call_once(quitOnce_, [this] {
    request quit;
    quit.what.type = TxRequestType::kQuit;
    (void)requests_.Send(quit);
    if (task_.joinable()) task_.join();
  });
}

void transactionManager::run() {
  pthread_setname_np(pthread_self(), "txmanager");
  driver d(*this);
  TxScheduler scheduler(d);
  TxRequestId next = 1;
  while (std::optional<request> r = requests_.Receive()) {
    const TxRequestId id = next++;
    r->what.id = id;
    const TxRequest what = r->what;
    d.Add(id, std::move(*r));
    if (!scheduler.Handle(what)) break;
  }
  // Later requests fail at once; the unanswered ones are abandoned when `d` goes.
  requests_.Close();
}

transactionManager::reply transactionManager::roundTrip(request r) {
  auto [sender, receiver] = MakeReply<reply>();
  r.answer = std::move(sender);
  reply closed;
  closed.error = ErrTransactionManagerClosed;
  if (requests_.Send(r) != SendStatus::kSent) return closed;
  ReplyWait<reply> got = receiver.Wait();
  if (got.status != ReplyStatus::kReplied) return closed;
  return std::move(*got.value);
}

Result<std::unique_ptr<WriteTx>> transactionManager::StartWriteTransaction() {
  return StartWriteTransactionWithSetup(nullptr);
}

Result<std::unique_ptr<WriteTx>> transactionManager::StartWriteTransactionWithSetup(WriteSetup setup) {
  finder_->StartWriteTransaction();
  request r;
  r.what.type = TxRequestType::kStartWrite;
  r.setup = std::move(setup);
  reply a = roundTrip(std::move(r));
  if (!a.write) {
    finder_->CloseWriteTransaction();
    return Fail(a.error.value_or(ErrTransactionManagerClosed));
  }
  return std::move(a.write);
}

Result<std::unique_ptr<WriteTx>> transactionManager::StartWriteTransactionForChannel(const std::string& schema) {
  if (schema.empty()) return StartWriteTransaction();
  return StartWriteTransactionWithSetup(attachChannelDbsFactory({schema}));
}

WriteSetup transactionManager::attachChannelDbsFactory(std::vector<std::string> names) {
  return [names = std::move(names)](dbutil::Conn&, transactionManager& m) {
    return m.attachments().attachChannelDbs(names);
  };
}

Result<std::unique_ptr<ReadTx>> transactionManager::StartReadTransaction() {
  return StartReadTransactionForChannel("");
}

Result<std::unique_ptr<ReadTx>> transactionManager::StartReadTransactionForChannel(const std::string& schema) {
  finder_->StartReadTransaction();
  request r;
  r.what.type = TxRequestType::kStartRead;
  r.what.schema = schema;
  reply a = roundTrip(std::move(r));
  if (!a.read) {
    finder_->CloseReadTransaction();
    return Fail(a.error.value_or(ErrTransactionManagerClosed));
  }
  return std::move(a.read);
}

Result<std::unique_ptr<dbutil::QueryCloser>> transactionManager::StartQueryCloser() {
  QUOR_TRY_ASSIGN(std::unique_ptr<ReadTx> read, StartReadTransaction());
  return std::unique_ptr<dbutil::QueryCloser>(std::move(read));
}

Result<std::unique_ptr<BlockingTx>> transactionManager::StartBlockingTransaction() {
  finder_->StartBlockingTransaction();
  request r;
  r.what.type = TxRequestType::kStartBlocking;
  reply a = roundTrip(std::move(r));
  if (!a.blocking) {
    finder_->CloseBlockingTransaction();
    return Fail(a.error.value_or(ErrTransactionManagerClosed));
  }
  return std::move(a.blocking);
}

Result<void> transactionManager::closeTx(TxRequestType type, const std::string& schema, DbConn conn) {
  request r;
  r.what.type = type;
  r.what.schema = schema;
  r.what.conn = conn;
  reply a = roundTrip(std::move(r));
  if (a.error) return Fail(*a.error);
  return Ok();
}

}  // namespace quor::client_backend
