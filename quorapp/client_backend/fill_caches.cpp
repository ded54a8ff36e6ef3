// Filling the caches when a store opens: every org and channel row into the row cache, and
// the newest session key and member event of each channel into the newest-child cache.
// This runs before the store is shared, so the newest-child cache is filled without its
// lock.

#include "quorapp/client_backend/client_backend.h"
#include "quorapp/client_backend/enumerate.h"
#include "quorlib/quorlog/log.h"

namespace quor::client_backend {

Result<void> ClientBackend::fillCachesNormalRows(const RowFactory& factory) {
  auto rows = EnumerateRows("", "", {});
  for (;;) {
    std::shared_ptr<Row> row = factory();
    auto more = rows->Next(row);
    if (!more) return Fail(more.error().Wrap("Enumerate Channel"));
    if (!*more) return Ok();
  }
}

Result<void> ClientBackend::fillCacheChild(
    const std::function<std::shared_ptr<cachedChild>()>& factory) {
  std::shared_ptr<cachedChild> empty = factory();
  childRowLookupData lookup = empty->childLookupData();
  std::string columns;
  for (const auto& name : empty->columnNames()) {
    if (!columns.empty()) columns += ", ";
    columns += name;
  }
  std::string sql = "select max(rowid), " + columns + " from " + lookup.Table + " group by " +
                    lookup.ParentColumn;
  QUOR_TRY_ASSIGN(auto tx, StartReadTransaction());
  auto result = [&]() -> Result<void> {
    auto cursor = tx->Query(sql);
    if (!cursor) return Fail(cursor.error().Wrapf("query \"%s\"", sql.c_str()));
    for (;;) {
      auto more = cursor->Next();
      if (!more) return Fail(more.error().Wrap("Scan latest SessionKeys"));
      if (!*more) return Ok();
      std::shared_ptr<cachedChild> row = factory();
      std::vector<dbutil::Dest> dests;
      int64_t maxRowid = 0;
      dests.emplace_back(&maxRowid);
      for (const auto& ref : row->columnValues()) dests.push_back(ref.ToDest());
      if (auto r = cursor->Scan(dests); !r) return Fail(r.error().Wrap("Scan latest SessionKeys"));
      row->internals().backend = this;
      newestChild_.set(*row);
    }
  }();
  (void)tx->Close();
  return result;
}

Result<void> ClientBackend::fillCaches() {
  QUOR_TRY_WRAP("fillCachesNormalRows(OrgRow)",
                fillCachesNormalRows([] { return std::make_shared<OrgRow>(); }));
  QUOR_TRY_WRAP("fillCachesNormalRows(ChannelRow)",
                fillCachesNormalRows([] { return std::make_shared<ChannelRow>(); }));
  QUOR_TRY_WRAP("fillCacheChild(ChannelSessionKeyRow)",
                fillCacheChild([] { return std::make_shared<ChannelSessionKeyRow>(); }));
  QUOR_TRY_WRAP("fillCacheChild(ChannelMemberEventRow)",
                fillCacheChild([] { return std::make_shared<ChannelMemberEventRow>(); }));
  return Ok();
}

}  // namespace quor::client_backend
