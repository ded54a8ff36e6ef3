/*
 * Hands owned values to SQLite statements as views: ArgList::Views calls OwnedArg::View on each
 * element, which picks the binding by the alternative held.
 */
#include "quorapp/client_backend/row_args.h"

namespace quor::client_backend {

dbutil::Arg OwnedArg::View() const {
  struct Visitor {
    dbutil::Arg operator()(std::nullptr_t) const { return dbutil::Arg(nullptr); }
    dbutil::Arg operator()(int64_t v) const { return dbutil::Arg(static_cast<long long>(v)); }
    // Taken by reference, so the view points into value_ and not into a temporary copy.
    dbutil::Arg operator()(const TextValue& v) const { return dbutil::Text(v.v); }
    dbutil::Arg operator()(const BlobValue& v) const { return dbutil::Blob(v.v); }
  };
  return std::visit(Visitor{}, value_);
}

std::vector<dbutil::Arg> ArgList::Views() const {
  std::vector<dbutil::Arg> out;
  out.reserve(args_.size());
  for (const auto& a : args_) out.push_back(a.View());
  return out;
}

}  // namespace quor::client_backend
