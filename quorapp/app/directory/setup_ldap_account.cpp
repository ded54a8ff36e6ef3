// SetupLDAPAccount: the DMA makes the account of a directory user. Its account and first
// key ring are built with a generated password and a fresh level-2 secret in a temporary
// in-memory store (which only signs the key ring), registered with the server
// (setup-ldap-account) and kept in the DMA's store; the password and the secret go to the
// DMA's front end, which hands the secret to the user's new devices (LDAPBindResponse).

#include "quorapp/app/app_impl.h"
#include "quorapp/app/directory/ldap.h"
#include "quorapp/app/local_write.h"
#include "quorapp/app/requests.h"
#include "quorapp/client_backend/account_secrets.h"
#include "quorapp/client_backend/bootstrap/bootstrap.h"
#include "quorapp/quorapperr/quorapperr.h"
#include "quorapp/quorapphttp/address.h"
#include "quorapp/seq/phases.h"
#include "quorapp/storage/volatile/volatile.h"
#include "quorapp/app/wrapped.h"
#include "quorlib/events/account.h"
#include "quorlib/events/bucket.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/reader.h"

#include <sodium.h>

#include <functional>
#include <mutex>

namespace quor::quorapp {

namespace {

// The temporary store of one call, shared by the request (which makes and uses it on the
// remote request manager's task) and the facade (which closes it when the call ends, also
// when the object halts while the request is still in its local read).
class TempStore {
 public:
  // Keeps `fresh`, the request's new store (closing the one of an earlier attempt first), and
  // runs `use` with it, all under the lock, so that the facade's Close waits for it. Once the
  // call has ended the new store is closed at once and never used: Halting.
  Result<void> Keep(std::shared_ptr<client_backend::ClientBackend> fresh,
                    const std::function<Result<void>(client_backend::ClientBackend&)>& use) {
    std::lock_guard lock(mu_);
    if (ended_) {
      CloseStore(*fresh);
      return Fail(quorapperr::Halting);
    }
    CloseLocked();
    store_ = std::move(fresh);
    return use(*store_);
  }
  // The call ends: closes the store, once the request no longer uses it.
  void Close() {
    std::lock_guard lock(mu_);
    ended_ = true;
    CloseLocked();
  }

 private:
  static void CloseStore(client_backend::ClientBackend& store) {
    if (auto closed = store.Close(); !closed) {
      quorlog::Logf("error: backend.Close failed: %s", closed.error().c_str());
    }
  }
  void CloseLocked() {
    if (!store_) return;
    CloseStore(*store_);
    store_.reset();
  }

  std::mutex mu_;  // guards store_ and ended_, and is held while the request uses store_
  std::shared_ptr<client_backend::ClientBackend> store_;
  bool ended_ = false;  // the call has returned
};

class setupLDAPAccountRequest final : public RemoteRequestOf<LDAPAccountSetup> {
 public:
  setupLDAPAccountRequest(ReplyChan<LDAPAccountSetup> reply, apptypes::AccountIdentifier id,
                          std::shared_ptr<TempStore> temp, std::function<void()> storeHook)
      : RemoteRequestOf(std::move(reply)),
        accountIdentifier(std::move(id)),
        tempBackend(std::move(temp)),
        storeHook(std::move(storeHook)) {}
  std::string Name() const override { return "SetupLDAPAccount"; }

  bool LocalRead(const dispatch::DispatcherInternal&) override {
    Result<void> made = Prepare();
    if (!made) {
      quorlog::Logf("error: SetupLDAPAccount: %s", made.error().c_str());
      Reply(Fail(made.error()));
      return false;
    }
    return true;
  }

  Result<apptypes::HTTPResponse> TransportRequest(
      const dispatch::DispatcherInternal& internal) override {
    return internal.Transporter->ForegroundTask(
        {}, "POST", quorapphttp::ComputeAccountActionHTTPAddress("setup-ldap-account", {}),
        eventBucket.Marshal());
  }

  void LocalWrite(const dispatch::DispatcherInternal& internal,
                  apptypes::HTTPResponse reply) override {
    Reply(LocalWriteReply<LDAPAccountSetup>(reply, [&]() -> Result<LDAPAccountSetup> {
      Bytes body;
      if (reply.Body) {
        if (auto read = util::ReadAll(*reply.Body, body); !read) {
          return Fail(Wrapped(read.error(), "Error reading response body: "));
        }
      }
      // A body that does not parse counts as no events.
      Result<events::EventBucket> server = events::UnmarshalEventBucket(body, internal.Backend.get());
      const size_t n = server ? server->size() : 0;
      if (n != eventBucket.size()) return Failf("Wrong number of events: %d", static_cast<int>(n));
      for (size_t i = 0; i < n; ++i) {
        eventBucket[i].Header.Auxiliary.ServerHint = (*server)[i].Header.Auxiliary.ServerHint;
        eventBucket[i].Header.Auxiliary.ServerCreationTime =
            (*server)[i].Header.Auxiliary.ServerCreationTime;
        eventBucket[i].SetBackend(internal.Backend.get());
      }
      {
        seq::InternalPhase phase(*internal.Sequencer);
        if (auto stored = internal.Backend->StoreEventBucket(eventBucket); !stored) {
          return Fail(Wrapped(stored.error(), "StoreEventBucket failed: "));
        }
      }
      return LDAPAccountSetup{generatedPassword.Clone(), level2secret.Clone()};
    }));
  }

 private:
  // The local read's steps; it runs afresh on every retry, with a new temporary store.
  Result<void> Prepare() {
    Bytes client_token(events::EventPartAccount::kClientTokenSize, '\0');
    randombytes_buf(client_token.data(), client_token.size());  // cannot fail
    generatedPassword = genRandPassword();
    auto secrets =
        client_backend::GenVolatileSecrets(accountIdentifier.Username, generatedPassword.view());
    if (!secrets) return Fail(Wrapped(secrets.error(), "backend.GenVolatileSecrets failed: "));
    level2secret = secrets->second.Marshall();
    auto fresh = client_backend::ClientBackend::NewInMemoryBackend(storage::volatilestorage::New());
    if (!fresh) return Fail(Wrapped(fresh.error(), "client_backend.New failed: "));
    if (storeHook) storeHook();
    return tempBackend->Keep(*fresh, [&](client_backend::ClientBackend& temp) -> Result<void> {
      if (auto kept = temp.StoreLevel2Secret(secrets->second); !kept) {
        return Fail(Wrapped(kept.error(), "tempBackend.StoreLevel2Secret failed: "));
      }
      bootstrap::ClientBackendBootstrap adapter(temp);
      Result<std::vector<events::Event>> made = bootstrap::BootstrapAccountEvents(
          adapter, secrets->first, accountIdentifier.Username, accountIdentifier.ServerURI,
          client_token);
      if (!made) return Fail(made.error());
      eventBucket = events::EventBucket{std::move((*made)[1]), std::move((*made)[2])};
      return {};
    });
  }

  apptypes::AccountIdentifier accountIdentifier;
  std::shared_ptr<TempStore> tempBackend;
  std::function<void()> storeHook;  // tests only: runs just before the new store is kept
  events::EventBucket eventBucket;
  util::SecretBytes level2secret;
  util::SecretBytes generatedPassword;
};

}  // namespace

Result<LDAPAccountSetup> quorAppImpl::SetupLDAPAccount(const apptypes::AccountIdentifier& id,
                                                       const std::string&, const Bytes&) {
  auto temp = std::make_shared<TempStore>();
  Result<LDAPAccountSetup> out =
      SubmitRemote<setupLDAPAccountRequest>(*this, "SetupLDAPAccount", [&](auto reply) {
        return new setupLDAPAccountRequest(std::move(reply), id, temp, ldapSetupHook_);
      });
  temp->Close();
  return out;
}

}  // namespace quor::quorapp
