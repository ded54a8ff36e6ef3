#pragma once

// Local clients without the process token that hold request bodies of the endpoint, one
// after the other, as a hostile local process may: each declares a body, sends a part of
// it and ends it, then begins another on a new connection, until it is stopped. A body
// ends silent (the client sends nothing more until the server ends the connection, for
// room or at its time limit), or, with random endings, after a random part of it
// whole (the rest is sent and the reply read), dropped (the client closes) or silent.
// With random endings, the bodies may also vary in length, and in framing: by
// Content-Length or chunked.
// For the tests and benchmarks of the program's memory under such loads.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace quor::testclient {

struct BodyHolding {
  int clients = 120;
  uint64_t declared = 6ull << 20;  // each body's Content-Length
  // Without random endings: the bytes of each body sent before it falls silent.
  uint64_t sent = 3ull << 20;
  bool random_endings = false;
  // With random endings, when above `declared`: each body's length is drawn from
  // [declared, declared_max].
  uint64_t declared_max = 0;
  // With random endings: each body is framed at random, by its Content-Length or chunked
  // (a chunk for each send; a body sent whole ends with the last chunk).
  bool chunked_sometimes = false;
  uint32_t seed = 1;  // of the random endings: client i draws from seed + i
  // Between the sends of a body (256 KiB each), and before each body but the first: none,
  // or a pause that keeps the clients from taking the processor from the server's other
  // clients.
  std::chrono::milliseconds pause{0};
};

// What the clients did, once they have stopped.
struct BodyHoldingFigures {
  uint64_t bodies = 0;           // begun on a connection the server took
  uint64_t ended_by_server = 0;  // silent bodies whose connection the server ended
  uint64_t whole = 0;            // sent whole, a reply read
  uint64_t dropped = 0;          // closed by the client
};

class BodyHolders {
 public:
  // Starts the clients against 127.0.0.1:`port`.
  BodyHolders(int port, const BodyHolding& shape);
  // Stops them (Stop).
  ~BodyHolders();

  BodyHolders(const BodyHolders&) = delete;
  BodyHolders& operator=(const BodyHolders&) = delete;

  // Stops the clients, each at its next step (a silent one at once, a body being sent
  // after its current send), closes their connections and returns what they did. Later
  // calls return the same.
  BodyHoldingFigures Stop();
  // What they have done so far.
  BodyHoldingFigures Figures() const;

 private:
  void Client(int port, const BodyHolding& shape, int i);

  // The text of the longest body, without its closing bytes: every body is a prefix of
  // it and those bytes. Shared by the clients.
  const std::string text_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> bodies_{0}, ended_by_server_{0}, whole_{0}, dropped_{0};
  std::vector<std::thread> clients_;
};

}  // namespace quor::testclient
