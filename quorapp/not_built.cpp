// The operations whose subsystems are not built yet: each answers "<operation>: not built
// yet" (the search operations in their answer's error text; DestroySearch does nothing;
// Search gives no hits).

#include "quorapp/app_impl.h"
#include "quorlib/quorlog/log.h"

namespace quor::quorapp {

namespace {

Error NotBuilt(std::string_view name) {
  return Error::New(std::string(name) + ": not built yet");
}

}  // namespace

void quorAppImpl::DestroySearch(const std::string&) {
  // Nothing to destroy: no search is ever started yet.
}

search::Overview quorAppImpl::PollSearch(const std::string&) {
  search::Overview o;
  o.Error = NotBuilt("PollSearch").Text();
  return o;
}

search::MessageContext quorAppImpl::SearchMessageContext(const std::string&, const std::string&, const std::string&, int64_t, int64_t) {
  search::MessageContext c;
  c.Error = NotBuilt("SearchMessageContext").Text();
  return c;
}

search::MessageResults quorAppImpl::SearchMessageResults(const std::string&, const std::string&, const std::string&, search::SumT, search::SumT) {
  search::MessageResults r;
  r.Error = NotBuilt("SearchMessageResults").Text();
  return r;
}

search::Overview quorAppImpl::StartSearch(const std::string&, const std::string&, const search::SearchOptions&) {
  search::Overview o;
  o.Error = NotBuilt("StartSearch").Text();
  return o;
}

}  // namespace quor::quorapp
