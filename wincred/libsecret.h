#pragma once

// The desktop secret service as this platform's credential store: libsecret, loaded at run
// time. The program does not link against it, so that it starts (and falls back to its
// plaintext storage) on machines without it. The declarations below are the few parts of
// libsecret's and GLib's stable C interface that the credential layer calls.

#include "quorlib/quorerr/error.h"

#include <cstddef>
#include <cstdint>

namespace quor::wincred::internal {

// The soname that is loaded.
inline constexpr const char* kLibSecretName = "libsecret-1.so.0";

struct GError {
  uint32_t domain;
  int code;
  char* message;
};
struct GCancellable;
struct SecretValue;

struct SecretSchemaAttribute {
  const char* name;
  int type;  // 0: string
};
struct SecretSchema {
  const char* name;
  int flags;  // 0: items must carry the schema's name
  SecretSchemaAttribute attributes[32];
  int reserved;
  void* reserved1;
  void* reserved2;
  void* reserved3;
  void* reserved4;
  void* reserved5;
  void* reserved6;
  void* reserved7;
};

// The bound functions. The variadic ones take attribute name and value pairs ending with a
// null pointer.
struct LibSecret {
  int (*password_store_binary_sync)(const SecretSchema* schema, const char* collection,
                                    const char* label, SecretValue* value,
                                    GCancellable* cancellable, GError** error, ...);
  SecretValue* (*password_lookup_binary_sync)(const SecretSchema* schema, GCancellable* cancellable,
                                              GError** error, ...);
  int (*password_clear_sync)(const SecretSchema* schema, GCancellable* cancellable, GError** error,
                             ...);
  SecretValue* (*value_new)(const char* secret, long length, const char* content_type);
  const char* (*value_get)(SecretValue* value, size_t* length);
  void (*value_unref)(void* value);
  GCancellable* (*cancellable_new)();
  void (*cancellable_cancel)(GCancellable* cancellable);
  void (*object_unref)(void* object);
  void (*error_free)(GError* error);
};

// The library, loaded and bound on the first call; later calls return the same table, or
// the same failure ("wincred: cannot load libsecret-1.so.0: <reason>", "wincred:
// libsecret-1.so.0 has no <function>"). Safe from any thread. The library stays loaded.
Result<const LibSecret*> LoadLibSecret();

}  // namespace quor::wincred::internal
