// CreateLocalAccount: a brand-new account on the server from this device, opened at once;
// createAccount, the routine it shares with the DMA creation (another server action), and
// createLocalAccountOK, which stores the account's first rows.

#include "quorapp/app/accounts/creation.h"
#include "quorapp/app/local_write.h"
#include "quorapp/client_backend/account_secrets.h"
#include "quorapp/client_backend/bootstrap/bootstrap.h"
#include "quorapp/quorapphttp/transport/http_task_args.h"
#include "quorapp/seq/phases.h"
#include "quorapp/app/secret_names.h"
#include "quorapp/app/wrapped.h"
#include "quorlib/events/account.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/signkeypair/signkeypair.h"
#include "quorlib/util/httputil.h"
#include "quorlib/util/reader.h"

#include <sodium.h>

namespace quor::quorapp {

namespace {

// The events a create-account reply must hold at least: the server's copies of the
// account, its key ring and the device.
constexpr size_t kReplyEvents = 3;

// The body of `reply` stored as the account's first rows; see createLocalAccountOK in
// app_impl.h. All or nothing: on a failure after the write opened, the write is discarded
// before it closes, so no mark and no row stays.
Result<void> createLocalAccountOK(apptypes::HTTPResponse& reply, events::EventBucket& local,
                                  client_backend::ClientBackend& store,
                                  const signkeypair::SignKeyPair& device_key) {
  // The checks up to the start of the write only read the reply and fill in the local events, so a
  // failure there has nothing to discard.
  Bytes body;
  if (reply.Body) {
    if (auto read = util::ReadAll(*reply.Body, body); !read) {
      return Fail(Wrapped(read.error(), "error reading response body: "));
    }
  }
  Result<events::EventBucket> server = events::UnmarshalEventBucket(body, &store);
  if (!server) return Fail(server.error().Wrap("UnmarshalEventBucket"));
  // This is a lower bound: with five events the first three are used and the rest ignored.
  if (server->size() < kReplyEvents) {
    return Failf("server reply holds %d events, expected 3", static_cast<int>(server->size()));
  }
  // Pairs by position, shifted by one: local[0] is the server event, which was not sent, so
  // local[1], the account, takes its values from reply event 0 and local[3], the device, from
  // reply event 2. The order of the sent events must therefore stay as it is.
  for (size_t i = 1; i <= kReplyEvents; ++i) {
    local[i].Header.Auxiliary.ServerHint = (*server)[i - 1].Header.Auxiliary.ServerHint;
    local[i].Header.Auxiliary.ServerCreationTime =
        (*server)[i - 1].Header.Auxiliary.ServerCreationTime;
  }

  QUOR_TRY_ASSIGN(std::unique_ptr<client_backend::WriteTx> tx, store.StartWriteTransaction());
  // As a lambda, each failing step returns to one place, where the write is discarded and closed.
  auto write = [&]() -> Result<void> {
    for (size_t i = 0; i < local.size(); ++i) {
      // The mark naming the own account goes in after the server event and before the account
      // event, inside the same write, so it cannot stay behind without its rows.
      if (i == 1) {
        if (auto marked = store.StoreLocalAccount(*tx, local[i].Footer.Hash); !marked) {
          return Fail(Wrapped(marked.error(), "tx.StoreLocalAccount failed: "));
        }
      }
      if (auto stored = store.StoreEvent(*tx, local[i]); !stored) {
        return Fail(Wrapped(stored.error(), Sprintf("#%d tx.StoreEvent failed: ", static_cast<int>(i))));
      }
    }
    // The device's signing key is kept in encrypted form and in the same write as the rows: an
    // account stored without it would lack the key its device event was made with.
    Result<signkeypair::SignKeyPairExport> exported =
        client_backend::ExportSignKeyPair(store, device_key);
    if (!exported) return Fail(Wrapped(exported.error(), "deviceSignKeyPair.Export failed: "));
    if (auto kept = store.StoreSecret(*tx, kDeviceSignKey, exported->EncryptedSecretKey); !kept) {
      return Fail(Wrapped(kept.error(), "tx.StoreSecret failed: "));
    }
    return {};
  };
  Result<void> written = write();
  if (!written) {
    // A failed discard is only logged, so the caller still gets the error that caused it.
    if (auto discarded = tx->Discard(); !discarded) {
      quorlog::Logf("error: createLocalAccountOK: discarding the write failed: %s",
                    discarded.error().c_str());
    }
  }
  // Close runs after success and after a discard alike; the write's own error is returned ahead of
  // one from Close.
  Result<void> closed = tx->Close();
  QUOR_TRY(written);
  return closed;
}

}  // namespace

Result<NotifyChan> quorAppImpl::CreateLocalAccount(
    const apptypes::AccountIdentifier& id, const std::string& phone_number,
    const Bytes& totp_verifier, const std::string& device_name, const util::SecretBytes& password,
    const std::string& platform, const std::string& os_release, const std::string& notify_token,
    const std::string& email_confirm_code) {
  // Checked before anything is opened, so a refusal here reserves no database and sends no
  // request.
  if (util::IsEmailAddress(id.Username) && email_confirm_code.empty()) {
    return Failf("you must have a confirmation code for email address: %s", id.Username.c_str());
  }
  QueryValues params;
  // Without a code the parameter is left out altogether rather than sent empty.
  if (!email_confirm_code.empty()) params["emailconfirmcode"] = {email_confirm_code};
  QUOR_TRY_ASSIGN(CreatedAccount created,
                  createAccount(id, phone_number, totp_verifier, device_name, password, platform,
                                os_release, notify_token, email_confirm_code, "create-account",
                                params));
  return created.notify;
}

Result<quorAppImpl::CreatedAccount> quorAppImpl::createAccount(
    const apptypes::AccountIdentifier& id, const std::string&, const Bytes&,
    const std::string& device_name, const util::SecretBytes& password, const std::string& platform,
    const std::string& os_release, const std::string&, const std::string&,
    const std::string& action, const QueryValues& params) {
  // Every early return below destroys the creation without Keep having been called; only the path
  // that stored the rows reaches Keep.
  QUOR_TRY_ASSIGN(std::unique_ptr<AccountCreation> creation,
                  AccountCreation::Open(*this, "createAccount", id));
  // From here the creation's divert phase holds until the routine returns.
  client_backend::ClientBackend& store = *creation->store();

  Result<signkeypair::SignKeyPair> device_key = signkeypair::New();
  if (!device_key) return Fail(Wrapped(device_key.error(), "signkeypair.New() failed: "));
  // The token is random, so each creation gets its own, at the fixed size that account events use.
  Bytes client_token(events::EventPartAccount::kClientTokenSize, '\0');
  randombytes_buf(client_token.data(), client_token.size());  // cannot fail

  std::vector<events::Event> made;
  {
    // The adapter is needed for building and signing only; the block ends its life before the
    // events are used further.
    bootstrap::ClientBackendBootstrap adapter(store);
    Result<std::vector<events::Event>> bootstrapped = bootstrap::BootstrapNewAccount(
        adapter, id.Username, id.ServerURI, client_token, device_name, password.view(), platform,
        os_release, *device_key);
    if (!bootstrapped) return Fail(Wrapped(bootstrapped.error(), "bootstrapNewAccount failed: "));
    made = std::move(*bootstrapped);
  }
  // The events were signed through the adapter, which is gone: bind them to the store.
  for (events::Event& e : made) e.SetBackend(&store);
  events::EventBucket local(made.begin(), made.end());

  transport::HTTPTaskArgs args;
  args.API = action;
  args.Method = "POST";
  args.Action = true;
  // The server event at index 0 stays on this device; the request carries the account, the key
  // ring and the device, in that order.
  args.EventBucket = events::EventBucket(local.begin() + 1, local.end());
  // The request takes one value per name: the first is sent, and a name with an empty list is
  // dropped.
  for (const auto& [name, values] : params) {
    if (!values.empty()) args.ExtraParams[name] = values.front();
  }
  transport::TaskResult sent = transporter_->NewForegroundTask(args);
  if (!sent) return Fail(Wrapped(sent.error(), "APICreateAccount failed: "));
  apptypes::HTTPResponse& reply = *sent;
  // Closes the reply body on every return from here on. In the status check below the error is
  // built before this destructor runs, so the body is still open while it is read.
  struct Closer {
    apptypes::HTTPResponse& r;
    ~Closer() { CloseBody(r); }
  } closer{reply};
  if (reply.StatusCode != 200) return Fail(NotOKReplyError(reply));

  // Reached only after status 200, when the server has accepted the account.
  creation->AssumeAuthenticated();
  {
    // The phase covers just the storing of the rows and ends with this block, before Keep and
    // Finish run.
    seq::InternalPhase phase(creation->sequencer());
    if (auto stored = createLocalAccountOK(reply, local, store, *device_key); !stored) {
      return Fail(Wrapped(stored.error(), "createLocalAccountOK failed: "));
    }
  }
  // Must follow the successful store: a creation kept earlier would survive a failure to write its
  // rows.
  creation->Keep();
  QUOR_TRY_ASSIGN(NotifyChan notify, creation->Finish());
  // The reply headers go along for callers that need more than the queue; CreateLocalAccount
  // passes on the queue alone.
  return CreatedAccount{notify, reply.Headers};
}

}  // namespace quor::quorapp
