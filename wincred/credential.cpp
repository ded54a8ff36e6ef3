/*
 * Writes, reads and deletes secrets as items of the secret service. Each operation checks the
 * target name, gets the libsecret function table and passes a lambda to Call, which runs it
 * through RunBounded on a separate thread with a cancellable. That thread may outlive the
 * operation, so the lambdas own copies or shared pointers and never touch the record itself. All
 * three operations use the same schema and attribute, which is how a read or delete finds what a
 * write stored.
 */
#include "wincred/credential.h"

#include "wincred/libsecret.h"

#include <memory>

namespace quor::wincred {

// Declared in bounded_call.h but defined here, so code that uses RunBounded needs this file linked
// in. RunBounded replaces the text through WithText, so match it with Is and not by its text.
const Error ErrTimedOut = Error::New("wincred: the secret service did not answer in time");
const Error ErrElementNotFound = Error::New("Element not found.");

namespace {

using internal::GCancellable;
using internal::GError;
using internal::LibSecret;
using internal::SecretValue;

// Our items: the schema name keeps them apart from other programs' items with an attribute
// of the same name.
const internal::SecretSchema& Schema() {
  // Static, because a call left behind after a timeout may still read the schema. The entry with
  // the null name ends the attribute list, and the rest of the 32 entries are zeroed. The name
  // "target" must stay equal to kAttribute, or the calls would pass an attribute the schema does
  // not define.
  static const internal::SecretSchema schema = {"quor.GenericCredential",
                                                0,
                                                {{"target", 0}, {nullptr, 0}},
                                                0,
                                                nullptr,
                                                nullptr,
                                                nullptr,
                                                nullptr,
                                                nullptr,
                                                nullptr,
                                                nullptr};
  return schema;
}

constexpr const char* kAttribute = "target";
constexpr const char* kCollection = "default";
constexpr const char* kContentType = "application/octet-stream";

// The error of a failed libsecret call; frees `err`.
Error FromGError(const LibSecret* lib, const char* op, GError* err) {
  // The message belongs to `err`, so the text is formatted before the error is freed.
  Error out = Error::New(
      Sprintf("wincred: %s: %s", op, err->message != nullptr ? err->message : "unknown error"));
  lib->error_free(err);
  return out;
}

// A cancellable shared by the caller (who cancels it when the wait runs out) and the call.
std::shared_ptr<GCancellable> NewCancellable(const LibSecret* lib) {
  return std::shared_ptr<GCancellable>(lib->cancellable_new(),
                                       [lib](GCancellable* c) { lib->object_unref(c); });
}

// Runs one libsecret call bounded by kCallTimeout, cancelling it when the wait runs out.
template <class T, class F>
Result<T> Call(const LibSecret* lib, const char* what, F call) {
  // Both lambdas hold a share of the cancellable. It therefore lives until the caller and an
  // abandoned call are both done with it, whichever ends last.
  std::shared_ptr<GCancellable> cancel = NewCancellable(lib);
  return RunBounded<T>([cancel, call]() -> Result<T> { return call(cancel.get()); }, kCallTimeout,
                       [lib, cancel] { lib->cancellable_cancel(cancel.get()); }, what);
}

Result<void> CheckTarget(std::string_view target) {
  if (target.empty()) return Fail("wincred: empty target name");
  // The name reaches libsecret as a C string, which ends at the first NUL: "a\0b" would address
  // the credential of "a".
  if (target.find('\0') != std::string_view::npos) return Fail("wincred: target name holds a NUL");
  return Ok();
}

}  // namespace

GenericCredential NewGenericCredential(std::string_view target) {
  GenericCredential c;
  c.TargetName = std::string(target);
  return c;
}

Result<void> GenericCredential::Write() const {
  QUOR_TRY(CheckTarget(TargetName));
  QUOR_TRY_ASSIGN(const LibSecret* lib, internal::LoadLibSecret());
  std::string target = TargetName;
  // The call may outlive this record (see RunBounded), so it owns its copy of the blob.
  auto blob = std::make_shared<util::SecretBytes>(CredentialBlob.Clone());
  return Call<void>(lib, "wincred: write", [lib, target, blob](GCancellable* c) -> Result<void> {
    BytesView b = blob->view();
    SecretValue* value = lib->value_new(b.data(), static_cast<long>(b.size()), kContentType);
    GError* err = nullptr;
    // The target is passed twice: first as the label shown to the user, then as the attribute
    // value that lookups match. The typed null pointer ends the variadic attribute list.
    int ok = lib->password_store_binary_sync(&Schema(), kCollection, target.c_str(), value, c, &err,
                                             kAttribute, target.c_str(),
                                             static_cast<const char*>(nullptr));
    // Released before the outcome is looked at, so that every return below has already given up
    // the reference.
    lib->value_unref(value);
    // Checked before `ok`, since FromGError both reports the service's reason and frees the error.
    if (err != nullptr) return Fail(FromGError(lib, "write", err));
    if (!ok) return Fail("wincred: write: the secret service refused the credential");
    return Ok();
  });
}

Result<void> GenericCredential::Delete() const {
  QUOR_TRY(CheckTarget(TargetName));
  QUOR_TRY_ASSIGN(const LibSecret* lib, internal::LoadLibSecret());
  std::string target = TargetName;
  return Call<void>(lib, "wincred: delete", [lib, target](GCancellable* c) -> Result<void> {
    GError* err = nullptr;
    int removed = lib->password_clear_sync(&Schema(), c, &err, kAttribute, target.c_str(),
                                           static_cast<const char*>(nullptr));
    if (err != nullptr) return Fail(FromGError(lib, "delete", err));
    // Zero without an error means that no item matched. Testing `err` first keeps a failing
    // service from being reported as a missing credential.
    if (!removed) return Fail(ErrElementNotFound);
    return Ok();
  });
}

Result<GenericCredential> GetGenericCredential(std::string_view target) {
  QUOR_TRY(CheckTarget(target));
  QUOR_TRY_ASSIGN(const LibSecret* lib, internal::LoadLibSecret());
  std::string t(target);
  using Blob = std::shared_ptr<util::SecretBytes>;
  QUOR_TRY_ASSIGN(
      Blob blob, Call<Blob>(lib, "wincred: read", [lib, t](GCancellable* c) -> Result<Blob> {
        GError* err = nullptr;
        SecretValue* value = lib->password_lookup_binary_sync(
            &Schema(), c, &err, kAttribute, t.c_str(), static_cast<const char*>(nullptr));
        if (err != nullptr) return Fail(FromGError(lib, "read", err));
        // As in Delete, null without an error means there is no such item; a stored empty secret
        // comes back as a non-null value of length 0.
        if (value == nullptr) return Fail(ErrElementNotFound);
        size_t length = 0;
        const char* data = lib->value_get(value, &length);
        // `data` points into `value`, so the bytes must be copied before the unref.
        auto out = std::make_shared<util::SecretBytes>(BytesView(data, length));
        lib->value_unref(value);  // the service's copy lies in memory it wipes itself
        return out;
      }));
  GenericCredential cred = NewGenericCredential(target);
  cred.CredentialBlob = std::move(*blob);
  return cred;
}

}  // namespace quor::wincred
