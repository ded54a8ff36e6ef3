/*
 * Creates an account with the client's own bootstrap code and puts its events into the server's
 * journal and directory. Seed makes the events unlocked, then holds s.mu while it stamps, verifies
 * and adds them one by one. Only when all are in does it register the account and its device and
 * wake the threads waiting on s.changed. A refused event rolls the journal back, so no half-made
 * account stays.
 */
#include "testing/loopback/seed.h"

#include "quorlib/events/account.h"
#include "quorlib/events/device.h"

#include <sodium.h>

namespace quor::loopback {

void RegisterDevice(ServerState& s, const Bytes& account, const events::Event& device,
                    const std::vector<size_t>& indices) {
  const auto* device_part = device.As<events::EventPartDevice>();
  DeviceRecord d;
  d.hash = device.Footer.Hash;
  d.hint = device.Header.Auxiliary.ServerHint;
  d.account = account;
  d.auth_pub_key = device_part->AuthPubKey;
  d.name = device_part->DeviceName;
  d.platform = device_part->Platform;
  d.os_release = device_part->OSRelease;
  d.created = device.Header.Auxiliary.ServerCreationTime;
  for (size_t index : indices) d.MarkDelivered(index);
  s.directory.AddDevice(std::move(d));
}

void RegisterNewAccount(ServerState& s, const events::Event& account,
                        const events::Event& device, const std::vector<size_t>& indices) {
  s.directory.AddAccount(AccountRecord{account.Footer.Hash,
                                       account.Header.Auxiliary.ServerHint,
                                       account.As<events::EventPartAccount>()->Username,
                                       {}});
  RegisterDevice(s, account.Footer.Hash, device, indices);
  const auto& aux = account.As<events::EventPartAccount>()->Auxiliary;
  s.creations.proofs[account.Footer.Hash] = AccountProof{aux.EncryptedLevel2SecretKey, aux.AuthPubKey};
}

Result<SeededAccount> Seed(ServerState& s, bootstrap::BootstrapBackend& store,
                           const SeedRequest& request) {
  if (request.device_key == nullptr) return Fail("SeedAccount: no device key");
  Bytes client_token(events::EventPartAccount::kClientTokenSize, '\0');
  randombytes_buf(client_token.data(), client_token.size());
  // The slow part (the password's key derivation) runs before the server is locked.
  QUOR_TRY_ASSIGN(std::vector<events::Event> made,
                  bootstrap::BootstrapNewAccount(
                      store, request.username, s.options.host, client_token, request.device_name,
                      request.password, request.platform, request.os_release, *request.device_key));

  std::lock_guard lock(s.mu);
  Journal& journal = s.journal;
  // The journal has a server event of its own, so made[0] is only compared with it and the loop
  // below starts at 1.
  if (made[0].Footer.Hash != journal.ServerEvent().Footer.Hash) {
    return Fail("SeedAccount: the server event is not that of " + s.options.host);
  }
  const Bytes account_hash = made[1].Footer.Hash;
  auto view = journal.store().ViewFor(account_hash);
  const Journal::Mark mark = journal.Begin();
  std::vector<size_t> indices;
  for (size_t i = 1; i < made.size(); ++i) {
    events::Event& ev = made[i];
    // The event uses the journal's view only while it is stamped, verified and added. Its own
    // backend is put back before any return, because `view` is local while the events leave in the
    // result.
    events::Backend* own = ev.GetBackend();
    ev.SetBackend(view.get());
    journal.Stamp(ev);
    auto ok = ev.Verify();
    // A failed check becomes a failed add, so both end in the same rollback.
    Result<size_t> added = ok ? journal.Add(ev) : Result<size_t>(Fail(ok.error()));
    ev.SetBackend(own);
    if (!added) {
      // Events added in earlier rounds go too: if made[3] is refused, made[1] and made[2] are also
      // undone.
      journal.Rollback(mark);
      return Failf("SeedAccount: %s: %s", std::string(ev.EventType()).c_str(),
                   added.error().c_str());
    }
    indices.push_back(*added);
  }

  RegisterNewAccount(s, made[1], made[3], indices);
  s.changed.notify_all();
  return SeededAccount{std::move(made)};
}

}  // namespace quor::loopback
