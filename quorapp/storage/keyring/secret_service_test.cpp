// The credential stack against a real secret service: the probe program runs inside a
// private session bus (dbus-run-session) with an unlocked gnome-keyring-daemon of its own
// (run_with_secret_service.sh), so that neither the machine's nor the user's keyring is
// touched. The set-up script
// installs the tools; without them the test is skipped and says why.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>

namespace {

bool OnPath(const std::string& tool) {
  const char* path = ::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

TEST(SecretServiceTest, CredentialsSelfTestAndStorageAgainstARealSecretService) {
  for (const char* tool : {"dbus-run-session", "dbus-send", "gnome-keyring-daemon"}) {
    if (!OnPath(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup.sh installs it)";
  }
  if (void* lib = ::dlopen("libsecret-1.so.0", RTLD_LAZY | RTLD_LOCAL); lib == nullptr) {
    GTEST_SKIP() << "libsecret-1.so.0 is not installed (scripts/setup.sh installs it)";
  }

  std::string cmd = std::string("'") + QUOR_RUN_WITH_SECRET_SERVICE + "' '" +
                    QUOR_SECRET_SERVICE_PROBE + "' 2>&1";
  FILE* out = ::popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string output;
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, out)) > 0) output.append(buf, n);
  int status = ::pclose(out);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 2 tests."), std::string::npos) << output;
}

}  // namespace
