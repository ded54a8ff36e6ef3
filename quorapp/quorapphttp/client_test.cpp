// The choice of client and its time-out, without a server.

#include "quorapp/quorapphttp/client.h"

#include "quorapp/quorapphttp/native_client.h"
#include "quorapp/quorapphttp/portable_client.h"
#include "quorlib/config/config.h"
#include "testing/log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace quor::quorapphttp {
namespace {

// NewHTTPClient ends the process when QuorUseTLS is missing, so each test starts with a value. The
// changes tests make later are seen at once, although each thread caches its settings, because the
// cache is read again when config::Generation moves.
class ClientChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override { config::Set("QuorUseTLS", "", "true"); }
  void TearDown() override { config::ResetForTest(); }
};

TEST_F(ClientChoiceTest, TimeoutRule) {
  struct Case {
    const char* arg;
    const char* configured;  // QuorRPCTimeoutSecs, or nullptr for none
    int64_t want;            // -1: a parse error
  };
  // A non-empty argument wins over the configuration: "900" with "120" configured gives 900, while
  // "" falls back to 120, or to 70 with nothing configured. Blanks and fractions are not trimmed
  // or rounded but refused.
  const Case cases[] = {
      {"", nullptr, 70},  {"900", nullptr, 900}, {"", "120", 120},     {"900", "120", 900},
      {"x", nullptr, -1}, {"", "x", -1},         {"1.5", nullptr, -1}, {" 9", nullptr, -1},
  };
  for (const Case& c : cases) {
    // A row with nullptr must not inherit the QuorRPCTimeoutSecs of the row before. The reset
    // drops QuorUseTLS too, hence the next line.
    config::ResetForTest();
    config::Set("QuorUseTLS", "", "true");
    if (c.configured != nullptr) config::Set("QuorRPCTimeoutSecs", "", c.configured);
    // The two clients reach the time-out rule by separate paths, so each row runs through both.
    for (const char* portable : {"false", "true"}) {
      config::Set("QuorUsePortableHttp", "", portable);
      auto client = NewHTTPClient(c.arg);
      const std::string what = std::string("arg \"") + c.arg + "\", configured " +
                               (c.configured ? c.configured : "none") + ", portable " + portable;
      if (c.want < 0) {
        ASSERT_FALSE(client) << what;
        EXPECT_NE(client.error().Text().find("invalid syntax"), std::string::npos)
            << client.error().Text();
        continue;
      }
      ASSERT_TRUE(client) << what << ": " << client.error().Text();
      if (std::string(portable) == "true") {
        auto* p = dynamic_cast<PortableClient*>(client->get());
        ASSERT_NE(p, nullptr) << what;
        EXPECT_EQ(p->timeout(), c.want) << what;
      } else {
        auto* n = dynamic_cast<nativeClientImpl*>(client->get());
        ASSERT_NE(n, nullptr) << what;
        EXPECT_EQ(n->timeout(), c.want) << what;
      }
    }
  }
}

TEST_F(ClientChoiceTest, PortableOnlyForExactlyTrue) {
  struct Case {
    const char* value;  // nullptr: absent
    bool portable;
  };
  // The value is compared with "true" exactly, case included; anything else, even "1", leaves the
  // native client.
  const Case cases[] = {{nullptr, false}, {"TRUE", false}, {"True", false}, {"1", false},
                        {"false", false}, {"", false},     {"true", true}};
  for (const Case& c : cases) {
    config::ResetForTest();
    config::Set("QuorUseTLS", "", "true");
    if (c.value != nullptr) config::Set("QuorUsePortableHttp", "", c.value);
    auto client = NewHTTPClient("");
    ASSERT_TRUE(client) << client.error().Text();
    EXPECT_EQ(dynamic_cast<PortableClient*>(client->get()) != nullptr, c.portable)
        << (c.value ? c.value : "absent");
    EXPECT_EQ(dynamic_cast<nativeClientImpl*>(client->get()) != nullptr, !c.portable);
  }
}

TEST_F(ClientChoiceTest, UseTlsMustBeTrueOrFalse) {
  struct Case {
    const char* value;
    const char* error;  // nullptr: a client with that TLS setting
  };
  // The refused value is quoted in the error, so the line break in "true\n" shows up as a
  // backslash and an n.
  const Case cases[] = {
      {"true", nullptr},
      {"false", nullptr},
      {"True", "QuorUseTLS must be \"true\" or \"false\", got \"True\""},
      {"1", "QuorUseTLS must be \"true\" or \"false\", got \"1\""},
      {"", "QuorUseTLS must be \"true\" or \"false\", got \"\""},
      {"true\n", "QuorUseTLS must be \"true\" or \"false\", got \"true\\n\""},
  };
  // QuorUseTLS is checked before the client is chosen, so both choices must give the same error.
  for (const char* portable : {"false", "true"}) {
    for (const Case& c : cases) {
      config::Set("QuorUsePortableHttp", "", portable);
      config::Set("QuorUseTLS", "", c.value);
      auto client = NewHTTPClient("");
      if (c.error != nullptr) {
        ASSERT_FALSE(client) << c.value;
        EXPECT_EQ(client.error().Text(), c.error);
        continue;
      }
      ASSERT_TRUE(client) << c.value << ": " << client.error().Text();
      // Null for the portable client, whose rows end with the check that a client was made.
      if (auto* n = dynamic_cast<nativeClientImpl*>(client->get())) {
        EXPECT_EQ(n->useTLS(), std::string(c.value) == "true");
      }
    }
  }
}

TEST_F(ClientChoiceTest, MissingUseTlsEndsTheProcess) {
  config::ResetForTest();
  // The call runs in a child process, so the exit with code 1 leaves the test run alive.
  EXPECT_EXIT((void)NewHTTPClient(""), ::testing::ExitedWithCode(1),
              "MustGet\\(QuorUseTLS\\) failed");
}

// In a process of its own, so that no earlier test has said it already.
TEST_F(ClientChoiceTest, OneWarningPerProcessWhileTlsIsOff) {
  // This style starts the test binary afresh for the child, where the warning's once_flag is still
  // unused.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports its count as the exit code: four clients, three native and one portable,
  // must log one warning between them.
  EXPECT_EXIT(
      {
        quor::testing::LogCapture log(quor::testing::CaptureSink::Form::kBody);
        config::Set("QuorUseTLS", "", "false");
        for (int i = 0; i < 3; ++i) (void)NewHTTPClient("");
        config::Set("QuorUsePortableHttp", "", "true");
        (void)NewHTTPClient("");
        const int n = log.sink().Count(
            "warning: NewHTTPClient: QuorUseTLS is \"false\": requests to the server go out without TLS");
        std::_Exit(n);
      },
      ::testing::ExitedWithCode(1), "");
}

TEST_F(ClientChoiceTest, PortableClientsShareOnePinnedTransport) {
  // Each thread writes only its own element, and the joins come before the reads, so no lock is
  // needed.
  std::shared_ptr<const Transport> seen[8];
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s] { s = getTransport(); });
  for (auto& t : threads) t.join();
  // Equal pointers mean one shared object, even when the first calls race. Holding them keeps that
  // address from being reused before the comparison below.
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  config::Set("QuorUseTLS", "", "false");
  // Without TLS: the default transport, not the pinned one.
  EXPECT_NE(getTransport(), seen[0]);
  EXPECT_EQ(getTransport(), getTransport());
}

}  // namespace
}  // namespace quor::quorapphttp
