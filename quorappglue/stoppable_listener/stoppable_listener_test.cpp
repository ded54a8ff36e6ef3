#include "quorappglue/stoppable_listener/stoppable_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace quor::stoppable_listener {
namespace {

UniqueFd ConnectTo(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

TEST(StoppableListener, PortZeroBindsAPortAndAccepts) {
  auto l = StoppableListener::Listen("0");
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_GT(l->Port(), 0);
  UniqueFd client = ConnectTo(l->Port());
  auto conn = l->Accept();
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_EQ(::write(client.get(), "x", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(conn->get(), &c, 1), 1);  // a blocking socket
  EXPECT_EQ(c, 'x');
}

// A connection made before the first Accept waits in the listen queue and is served.
TEST(StoppableListener, AnEarlyConnectionIsServed) {
  auto l = StoppableListener::Listen("0");
  ASSERT_TRUE(l);
  UniqueFd client = ConnectTo(l->Port());
  EXPECT_TRUE(l->Accept());
}

// Urgent bytes reach the reads in line, as ordinary bytes, also those that came before the
// connection was accepted: every byte the system counts as received is read. (Without it,
// the system drops an urgent byte from the stream when the next one comes.)
TEST(StoppableListener, UrgentBytesAreReadInLine) {
  auto l = StoppableListener::Listen("0");
  ASSERT_TRUE(l);
  UniqueFd client = ConnectTo(l->Port());
  for (const char* byte : {"a", "b", "c"}) {
    ASSERT_EQ(::send(client.get(), byte, 1, MSG_OOB), 1);
  }
  auto conn = l->Accept();
  ASSERT_TRUE(conn) << conn.error().Text();
  ::shutdown(client.get(), SHUT_WR);
  std::string got;
  char buf[16];
  for (ssize_t n; (n = ::read(conn->get(), buf, sizeof buf)) > 0;) got.append(buf, n);
  EXPECT_EQ(got, "abc");
}

// Stop ends a waiting Accept and every later one with StoppedError, also when a
// connection is queued.
TEST(StoppableListener, StopEndsAcceptWithStoppedError) {
  auto l = StoppableListener::Listen("0");
  ASSERT_TRUE(l);
  Result<UniqueFd> waited = Fail("not run");
  std::thread waiter([&] { waited = l->Accept(); });
  l->Stop();
  waiter.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error() == StoppedError());
  EXPECT_EQ(waited.error().Text(), "Listener stopped");

  UniqueFd client = ConnectTo(l->Port());
  auto later = l->Accept();
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error() == StoppedError());
  l->Stop();  // a second Stop does nothing
}

TEST(StoppableListener, ListenFailures) {
  auto first = StoppableListener::Listen("0");
  ASSERT_TRUE(first);
  std::string in_use = std::to_string(first->Port());
  for (const std::string& port : {in_use, std::string("not-a-port"), std::string("70000")}) {
    auto l = StoppableListener::Listen(port);
    ASSERT_FALSE(l) << port;
    EXPECT_TRUE(l.error().Text().starts_with("listen tcp4 127.0.0.1:" + port + ": "))
        << l.error().Text();
  }
}

}  // namespace
}  // namespace quor::stoppable_listener
