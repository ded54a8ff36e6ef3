/*
 * Lists the organisations or channels an account still belongs to, by running a filtered row query
 * on the dispatcher's local request pool while the caller blocks for the answer. Both entry points
 * choose a row type, a filter and its arguments, and hand them to RunList. It queues a
 * ListRequest, whose Run sends either the rows or a failure back through the reply channel.
 */
#include "quorapp/app/orgs/org_queries.h"

#include "quorapp/app/requests.h"
#include "quorapp/quorapperr/quorapperr.h"

#include <string>
#include <utility>

namespace quor::quorapp {

namespace {

template <class T>
using Rows = std::vector<std::shared_ptr<T>>;

// x'62' is the byte "b". States m, b, m in insertion order give m, so the row is listed; m, b
// hides it. With no member event the subquery is NULL, the comparison is not true, and the row is
// left out.
constexpr const char* kOrgsWhere =
    "where (select state from org_member_event ome where ome.parent=org.id and ome.account=? "
    "order by rowid desc limit 1) != x'62'";
// The placeholders bind by position: organisation first, then account.
constexpr const char* kChannelsWhere =
    "where Parent = ? and\n\t\t(select state from channel_member_event cme where "
    "cme.parent=channel.id and cme.account=? order by rowid desc limit 1) != x'62'";

// One listing of rows of type T: the store's rows selected by `where` with `args`.
template <class T>
class ListRequest final : public LocalRequestOf<Rows<T>> {
 public:
  ListRequest(ReplyChan<Rows<T>> reply, std::string name, std::string where,
              client_backend::ArgList args)
      : LocalRequestOf<Rows<T>>(std::move(reply)),
        name_(std::move(name)),
        where_(std::move(where)),
        args_(std::move(args)) {}
  std::string Name() const override { return name_; }
  // Each path must reply once, since the caller is blocked on the channel.
  void Run(const dispatch::DispatcherInternal& internal) override {
    auto rows = internal.Backend->EnumerateRowsAs<T>(where_, args_);
    if (!rows) {
      this->Reply(Failf("%s failed: %s", name_.c_str(), rows.error().c_str()));
      return;
    }
    this->Reply(std::move(*rows));
  }

 private:
  // Held by value, because a halted caller may return before the request runs.
  std::string name_, where_;
  client_backend::ArgList args_;
};

template <class T>
Result<Rows<T>> RunList(dispatch::Dispatcher& dispatcher, std::stop_token halt, std::string name,
                        std::string where, client_backend::ArgList args) {
  auto [sender, receiver] = MakeReply<Result<Rows<T>>>();
  dispatcher.localRequestPool().Put(std::make_unique<ListRequest<T>>(
      std::move(sender), std::move(name), std::move(where), std::move(args)));
  ReplyWait<Result<Rows<T>>> got = receiver.Wait(std::move(halt));
  // The value is itself a Result, so a store failure also arrives here and passes through
  // unchanged.
  if (got.status == ReplyStatus::kReplied) return std::move(*got.value);
  return Fail(quorapperr::Halting);
}

}  // namespace

Result<std::vector<std::shared_ptr<client_backend::OrgRow>>> enumerateOrgs(
    dispatch::Dispatcher& dispatcher, BytesView account, std::stop_token halt) {
  return RunList<client_backend::OrgRow>(dispatcher, std::move(halt), "EnumerateOrgs",
                                         kOrgsWhere,
                                         {client_backend::OwnedArg::Blob(account)});
}

Result<std::vector<std::shared_ptr<client_backend::ChannelRow>>> enumerateChannels(
    dispatch::Dispatcher& dispatcher, BytesView account, BytesView org, std::stop_token halt) {
  return RunList<client_backend::ChannelRow>(
      dispatcher, std::move(halt), "EnumerateChannels", kChannelsWhere,
      {client_backend::OwnedArg::Blob(org), client_backend::OwnedArg::Blob(account)});
}

}  // namespace quor::quorapp
