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

Result<RowList<client_backend::MessageRow>> quorAppImpl::EnumerateMessages(const Bytes&, const Bytes&, const StringMap&) {
  return Fail(NotBuilt("EnumerateMessages"));
}

Result<std::shared_ptr<client_backend::ChannelNameRow>> quorAppImpl::GetChannelName(const Bytes&) {
  return Fail(NotBuilt("GetChannelName"));
}

Result<int> quorAppImpl::GetUnreadCount(const Bytes&, const Bytes&) {
  return Fail(NotBuilt("GetUnreadCount"));
}

search::Overview quorAppImpl::PollSearch(const std::string&) {
  search::Overview o;
  o.Error = NotBuilt("PollSearch").Text();
  return o;
}

RowList<client_backend::MessageRow> quorAppImpl::Search(const Bytes&, const Bytes&, const std::string&) {
  quorlog::Logf("error: Error at search: %s", NotBuilt("Search").c_str());
  return {};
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

Result<SentMessage> quorAppImpl::SendMessage(const Bytes&, const Bytes&, const std::string&, const nlohmann::json*, const std::vector<apptypes::LabeledAttachmentPubID>&, const std::vector<Bytes>&) {
  return Fail(NotBuilt("SendMessage"));
}

search::Overview quorAppImpl::StartSearch(const std::string&, const std::string&, const search::SearchOptions&) {
  search::Overview o;
  o.Error = NotBuilt("StartSearch").Text();
  return o;
}

}  // namespace quor::quorapp
