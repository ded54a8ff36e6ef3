// CreateLocalDMAccount: a directory-management account (DMA) of an organisation, made from
// the organisation's 32-byte directory management key through the shared account-creation
// routine (server action create-dm-account) and opened at once; and the credentials it
// makes up when none are given.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/directory/ldap.h"
#include "quorapp/app/wrapped.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/idtext.h"

#include <sodium.h>

namespace quor::quorapp {

namespace {

constexpr size_t kDMKeySize = 32;
constexpr size_t kPasswordEntropy = 20;  // bytes: 32 base32 characters
constexpr size_t kUsernameChars = 10;

}  // namespace

util::SecretBytes genRandPassword() {
  util::SecretBytes raw(kPasswordEntropy);
  randombytes_buf(raw.data(), raw.size());  // cannot fail
  std::string text = util::UserStrFromID(raw.view());  // 20 bytes: no "=" to strip
  util::SecretBytes out(text);
  sodium_memzero(text.data(), text.size());
  return out;
}

std::string genDMAUsername() {
  util::SecretBytes password = genRandPassword();
  return "DMA" + std::string(password.view().substr(0, kUsernameChars));
}

Result<CreatedDMAccount> quorAppImpl::CreateLocalDMAccount(
    const apptypes::AccountIdentifier& id, const std::string& phone_number,
    const Bytes& totp_verifier, const std::string& device_name, const util::SecretBytes& password,
    const std::string& platform, const std::string& os_release, const std::string& notify_token,
    const util::SecretBytes& dm_key) {
  if (dm_key.size() != kDMKeySize) {
    return Failf("Expecting directory management key of length 32, got %d",
                 static_cast<int>(dm_key.size()));
  }
  QueryValues params;
  params["dmk"] = {util::Base64Std(dm_key.view())};

  apptypes::AccountIdentifier account = id;
  if (account.Username.empty()) account.Username = genDMAUsername();
  util::SecretBytes used_password = password.empty() ? genRandPassword() : password.Clone();

  Result<CreatedAccount> created =
      createAccount(account, phone_number, totp_verifier, device_name, used_password, platform,
                    os_release, notify_token, "", "create-dm-account", params);
  sodium_memzero(params["dmk"].front().data(), params["dmk"].front().size());
  if (!created) return Fail(Wrapped(created.error(), "createAccount failed: "));

  CreatedDMAccount out;
  out.Notify = created->notify;
  out.Data.Username = account.Username;
  out.Data.Password = std::move(used_password);
  auto org = created->headers.find("Org-Pub-Id");
  if (org != created->headers.end() && !org->second.empty()) {
    // The account exists and runs: an organisation id that does not decode is logged and
    // left empty, so that the front end still gets the queue and the credentials, which
    // nothing else keeps.
    Result<Bytes> decoded = util::FromBase64Std(org->second.front());
    if (decoded) {
      out.Data.OrgID = std::move(*decoded);
    } else {
      quorlog::Logf("error: CreateLocalDMAccount: base64.StdEncoding.DecodeString failed: %s",
                    decoded.error().c_str());
    }
  }
  return out;
}

}  // namespace quor::quorapp
