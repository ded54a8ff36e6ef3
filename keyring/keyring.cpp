/*
 * Keeps secrets as generic credentials of the platform's store, one for each pair of service and
 * user. The free Get and Set forward to the one shared provider, which joins the pair into a
 * target name and reads or writes the credential of that name.
 */
#include "keyring/keyring.h"

#include "wincred/credential.h"

namespace quor::keyring {

Provider::~Provider() = default;

std::string TargetName(std::string_view service, std::string_view user) {
  std::string out(service);
  out.append("::").append(user);
  return out;
}

namespace {

class WincredProvider final : public Provider {
 public:
  Result<util::SecretBytes> Get(std::string_view service, std::string_view user) override {
    QUOR_TRY_ASSIGN(wincred::GenericCredential cred,
                    wincred::GetGenericCredential(TargetName(service, user)));
    return std::move(cred.CredentialBlob);
  }

  Result<void> Set(std::string_view service, std::string_view user, BytesView secret) override {
    wincred::GenericCredential cred = wincred::NewGenericCredential(TargetName(service, user));
    cred.CredentialBlob = util::SecretBytes(secret);
    return cred.Write();
  }
};

}  // namespace

// The local static is built on the first call, once even when threads arrive together; each caller
// gets its own shared pointer to the same provider.
std::shared_ptr<Provider> PlatformProvider() {
  // Never destroyed: a call abandoned after its time bound may still be running at exit.
  static auto* provider = new std::shared_ptr<Provider>(std::make_shared<WincredProvider>());
  return *provider;
}

Result<util::SecretBytes> Get(std::string_view service, std::string_view user) {
  return PlatformProvider()->Get(service, user);
}

Result<void> Set(std::string_view service, std::string_view user, BytesView secret) {
  return PlatformProvider()->Set(service, user, secret);
}

}  // namespace quor::keyring
