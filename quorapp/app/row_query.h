#pragma once

// The shape of the store queries of the application object that answer with the rows of
// one type a where clause selects (the organisation and channel listings): a local request
// that lists the rows and replies them, or "<Name> failed: <cause>".

#include "quorapp/app/app_impl.h"
#include "quorapp/app/requests.h"

#include <string>
#include <utility>

namespace quor::quorapp {

template <class T>
class RowQueryRequest final : public LocalRequestOf<RowList<T>> {
 public:
  RowQueryRequest(ReplyChan<RowList<T>> reply, std::string name, std::string where,
                  client_backend::ArgList args)
      : LocalRequestOf<RowList<T>>(std::move(reply)),
        name_(std::move(name)),
        where_(std::move(where)),
        args_(std::move(args)) {}
  std::string Name() const override { return name_; }
  void Run(const dispatch::DispatcherInternal& internal) override {
    auto rows = internal.Backend->EnumerateRowsAs<T>(where_, args_);
    if (!rows) return this->Reply(Fail(rows.error().Wrap(name_)));
    this->Reply(std::move(*rows));
  }

 private:
  std::string name_, where_;
  client_backend::ArgList args_;
};

// Runs the query `name` on the open account's local request pool and waits for it.
template <class T>
Result<RowList<T>> RunRowQuery(quorAppImpl& app, std::string name, std::string where,
                               client_backend::ArgList args) {
  return SubmitLocal<RowQueryRequest<T>>(app, name, [&](auto reply) {
    return new RowQueryRequest<T>(std::move(reply), name, std::move(where), std::move(args));
  });
}

}  // namespace quor::quorapp
