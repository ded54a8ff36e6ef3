// GetSetupLDAPLink and GetDomainClaimLink: links into an organisation's web console, the
// server's console link of the organisation followed by the area. Asked directly on the
// caller's task with the current session token; nothing waits for a session.

#include "quorapp/app/app_impl.h"
#include "quorapp/quorapphttp/direct.h"

namespace quor::quorapp {

namespace {

// The console link of `org_id` for the operation `name`: the store's error or the missing
// session preceded by "<name>: "; the request's error unchanged.
Result<std::string> getOrganizationConsoleURL(quorAppImpl& app, std::string_view name,
                                              const Bytes& org_id) {
  QUOR_TRY_ASSIGN(auto store, app.backendFor(name));
  auto org = store->FindOrgRowByHash(org_id);
  if (!org) return Fail(org.error().WithText(std::string(name) + ": " + org.error().Text()));
  std::optional<util::SecretBytes> token = app.transporter().GetSessionToken();
  if (!token) return Fail(std::string(name) + ": no session with the server");
  return quorapphttp::GetOrganizationConsoleURL(token->view(), (*org)->Id, (*org)->Server_hint);
}

}  // namespace

Result<std::string> quorAppImpl::GetSetupLDAPLink(const Bytes& org_id) {
  QUOR_TRY_ASSIGN(std::string link, getOrganizationConsoleURL(*this, "GetSetupLDAPLink", org_id));
  return link + "&area=setupldap";
}

Result<std::string> quorAppImpl::GetDomainClaimLink(const Bytes& org_id) {
  QUOR_TRY_ASSIGN(std::string link, getOrganizationConsoleURL(*this, "GetDomainClaimLink", org_id));
  return link + "&area=domainclaiming";
}

}  // namespace quor::quorapp
