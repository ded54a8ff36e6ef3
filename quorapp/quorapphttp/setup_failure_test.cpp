// The native client's one-time set-up when the pins do not parse. A program of its own:
// the set-up runs once per process.

#include "quorapp/quorapphttp/client.h"
#include "quorapp/quorapphttp/pins.h"
#include "quorlib/config/config.h"
#include "testing/http_client_testing.h"
#include "testing/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quor::quorapphttp {
namespace {

// Puts a broken pin in place before any test runs, since the set-up under test reads the table
// only once.
class BrokenPins : public ::testing::Environment {
 public:
  void SetUp() override {
    // The first pin stays as built in, so the error has to name the second host, whose last field
    // holds no PEM block.
    SetPinsTableForTest(
        {BuiltInPins()[0], {"broken.example", BuiltInPins()[0].leaf_pem, "no certificate here"}});
  }
};

// Registered while globals are initialised, before main starts the tests; googletest takes
// ownership of the object.
const auto* const kPins = ::testing::AddGlobalTestEnvironment(new BrokenPins);

constexpr const char* kWant = "failure to pin host broken.example: AppendCertsFromPEM failed";

TEST(SetupFailureTest, OneSetUpWhoseFailureEveryCallGets) {
  config::Set("QuorUseTLS", "", "true");
  UseClient(ClientKind::kNative);
  quor::testing::LogCapture capture(quor::testing::CaptureSink::Form::kBody);
  // One slot per thread, sized up front: each thread writes through a reference to its own
  // element, so the vector must not grow while they run.
  std::vector<std::optional<Error>> errors(16);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (auto& slot : errors) {
    // Every thread spins until `go` is set, so that the first calls overlap as much as possible.
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      auto client = NewHTTPClient("");
      if (!client) slot = client.error();
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  for (const auto& e : errors) {
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->Text(), kWant);
    // Equality means the same error value, not merely the same text.
    EXPECT_TRUE(*e == *errors[0]) << "one set-up, one error";
  }
  // Later calls get the same failure without trying again, whatever their time-out.
  auto later = NewHTTPClient("900");
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error() == *errors[0]);
  EXPECT_EQ(capture.sink().Count("set-up of the shared session failed"), 1)
      << capture.sink().Text();
  config::ResetForTest();
}

TEST(SetupFailureTest, PortableClientWithoutTlsNeedsNoPins) {
  config::Set("QuorUseTLS", "", "false");
  UseClient(ClientKind::kPortable);
  auto client = NewHTTPClient("");
  EXPECT_TRUE(client) << client.error().Text();
  config::ResetForTest();
}

// The suffix DeathTest makes googletest run this suite first, before the other tests start
// threads. EXPECT_EXIT runs the call in a child process, so the exit with code 1 leaves this one
// alive to reset the configuration.
TEST(SetupFailureDeathTest, PortableClientWithTlsEndsTheProcess) {
  config::Set("QuorUseTLS", "", "true");
  UseClient(ClientKind::kPortable);
  EXPECT_EXIT((void)NewHTTPClient(""), ::testing::ExitedWithCode(1),
              "buildPinnedHosts failed: failure to pin host broken.example");
  config::ResetForTest();
}

}  // namespace
}  // namespace quor::quorapphttp
