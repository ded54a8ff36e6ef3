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

Result<NotifyChan> quorAppImpl::CreateLDAPDevice(const apptypes::AccountIdentifier&, const std::string&, const util::SecretBytes&, const std::string&, const std::string&, const std::string&) {
  return Fail(NotBuilt("CreateLDAPDevice"));
}

Result<CreatedDMAccount> quorAppImpl::CreateLocalDMAccount(const apptypes::AccountIdentifier&, const std::string&, const Bytes&, const std::string&, const util::SecretBytes&, const std::string&, const std::string&, const std::string&, const util::SecretBytes&) {
  return Fail(NotBuilt("CreateLocalDMAccount"));
}

void quorAppImpl::DestroySearch(const std::string&) {
  // Nothing to destroy: no search is ever started yet.
}




Result<RowList<client_backend::MessageRow>> quorAppImpl::EnumerateMessages(const Bytes&, const Bytes&, const StringMap&) {
  return Fail(NotBuilt("EnumerateMessages"));
}





Result<void> quorAppImpl::FetchLDAPPublicKey(const apptypes::AccountIdentifier&, const Bytes&) {
  return Fail(NotBuilt("FetchLDAPPublicKey"));
}


Result<std::shared_ptr<client_backend::ChannelNameRow>> quorAppImpl::GetChannelName(const Bytes&) {
  return Fail(NotBuilt("GetChannelName"));
}

Result<std::string> quorAppImpl::GetDomainClaimLink(const Bytes&) {
  return Fail(NotBuilt("GetDomainClaimLink"));
}

Result<std::string> quorAppImpl::GetSetupLDAPLink(const Bytes&) {
  return Fail(NotBuilt("GetSetupLDAPLink"));
}

Result<int> quorAppImpl::GetUnreadCount(const Bytes&, const Bytes&) {
  return Fail(NotBuilt("GetUnreadCount"));
}

Result<void> quorAppImpl::LDAPBindResponse(const apptypes::AccountIdentifier&, const std::string&, const util::SecretBytes&) {
  return Fail(NotBuilt("LDAPBindResponse"));
}

Result<util::SecretBytes> quorAppImpl::LinkLDAPAccount(const apptypes::AccountIdentifier&, const std::string&, const util::SecretBytes&) {
  return Fail(NotBuilt("LinkLDAPAccount"));
}

Result<void> quorAppImpl::LinkToLDAP(const util::SecretBytes&) {
  return Fail(NotBuilt("LinkToLDAP"));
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

Result<LDAPAccountSetup> quorAppImpl::SetupLDAPAccount(const apptypes::AccountIdentifier&, const std::string&, const Bytes&) {
  return Fail(NotBuilt("SetupLDAPAccount"));
}

search::Overview quorAppImpl::StartSearch(const std::string&, const std::string&, const search::SearchOptions&) {
  search::Overview o;
  o.Error = NotBuilt("StartSearch").Text();
  return o;
}

Result<void> quorAppImpl::UntrustLDAPPublicKey(const apptypes::AccountIdentifier&) {
  return Fail(NotBuilt("UntrustLDAPPublicKey"));
}

}  // namespace quor::quorapp
