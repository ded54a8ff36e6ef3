/*
 * Loads libsecret at run time and fills a table of function pointers from it. Load does the work
 * once, and LoadLibSecret keeps its outcome in a static and hands out either the table or the
 * failure. A failure is kept just like a success: a library installed later is not noticed until
 * the program restarts.
 */
#include "wincred/libsecret.h"

#include <dlfcn.h>

#include <mutex>
#include <optional>

namespace quor::wincred::internal {

namespace {

// F is deduced from the table's member, so the pointer gets the type declared in libsecret.h.
// dlsym returns a bare address, so that declaration must match the library's real signature.
template <class F>
bool Bind(void* lib, const char* name, F*& out, std::optional<Error>& failure) {
  void* sym = ::dlsym(lib, name);
  if (sym == nullptr) {
    failure = Error::New(Sprintf("wincred: %s has no %s", kLibSecretName, name));
    return false;
  }
  out = reinterpret_cast<F*>(sym);
  return true;
}

// The table may be used only while `failure` is empty; otherwise it can be partly filled.
struct Loaded {
  LibSecret table{};
  std::optional<Error> failure;
};

Loaded Load() {
  Loaded out;
  // Never closed: GLib keeps threads and type registrations that must outlive any caller.
  void* lib = ::dlopen(kLibSecretName, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    // Read at once, because dlerror reports only the latest failure and a further dl call could
    // replace it.
    const char* why = ::dlerror();
    out.failure = Error::New(Sprintf("wincred: cannot load %s: %s", kLibSecretName,
                                     why != nullptr ? why : "unknown reason"));
    return out;
  }
  // The && chain stops at the first missing symbol, so `failure` names that one. If
  // secret_value_new is missing, the three pointers before it are set and the others stay null.
  LibSecret& t = out.table;
  // GLib's functions are found through libsecret's own dependencies.
  Bind(lib, "secret_password_store_binary_sync", t.password_store_binary_sync, out.failure) &&
      Bind(lib, "secret_password_lookup_binary_sync", t.password_lookup_binary_sync, out.failure) &&
      Bind(lib, "secret_password_clear_sync", t.password_clear_sync, out.failure) &&
      Bind(lib, "secret_value_new", t.value_new, out.failure) &&
      Bind(lib, "secret_value_get", t.value_get, out.failure) &&
      Bind(lib, "secret_value_unref", t.value_unref, out.failure) &&
      Bind(lib, "g_cancellable_new", t.cancellable_new, out.failure) &&
      Bind(lib, "g_cancellable_cancel", t.cancellable_cancel, out.failure) &&
      Bind(lib, "g_object_unref", t.object_unref, out.failure) &&
      Bind(lib, "g_error_free", t.error_free, out.failure);
  return out;
}

}  // namespace

Result<const LibSecret*> LoadLibSecret() {
  static const Loaded loaded = Load();  // thread-safe, once per process
  if (loaded.failure) return Fail(*loaded.failure);
  // Points into the static, not a local, so callers can hand it to threads that outlive them.
  return &loaded.table;
}

}  // namespace quor::wincred::internal
