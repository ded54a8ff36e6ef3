#include "wincred/credential.h"

#include <gtest/gtest.h>
#include <stdlib.h>

// GLib keeps type registrations and its bus thread for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libsecret-1.so\n";
}

namespace quor::wincred {
namespace {

TEST(CredentialTest, AnEmptyTargetIsRefusedBeforeTheStoreIsAsked) {
  GenericCredential cred = NewGenericCredential("");
  cred.CredentialBlob = util::SecretBytes(BytesView("x"));
  Result<void> w = cred.Write();
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "wincred: empty target name");
  EXPECT_FALSE(GetGenericCredential("").has_value());
  EXPECT_FALSE(cred.Delete().has_value());
}

// A machine without a session bus (CI, a server): every call fails at once with an error
// that is not "not found", so that callers do not take the store for empty.
TEST(CredentialTest, WithoutASessionBusEveryCallFailsAndNothingIsNotFound) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quor-test-bus", 1);
  ::unsetenv("DISPLAY");

  GenericCredential cred = NewGenericCredential("quor-test::no-bus");
  cred.CredentialBlob = util::SecretBytes(BytesView("value"));
  Result<void> w = cred.Write();
  ASSERT_FALSE(w.has_value());
  EXPECT_FALSE(w.error().Is(ErrElementNotFound));
  EXPECT_FALSE(w.error().Is(ErrTimedOut)) << w.error().Text();

  Result<GenericCredential> r = GetGenericCredential("quor-test::no-bus");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().Is(ErrElementNotFound)) << r.error().Text();

  Result<void> d = cred.Delete();
  ASSERT_FALSE(d.has_value());
  EXPECT_FALSE(d.error().Is(ErrElementNotFound)) << d.error().Text();
}

}  // namespace
}  // namespace quor::wincred
