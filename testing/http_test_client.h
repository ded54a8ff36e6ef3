#pragma once

// Plain HTTP/1.1 and websocket clients over loopback for tests and benchmarks of the RPC
// endpoint. Each client holds one connection (kept alive between requests).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor::testclient {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;
  Headers headers;  // in the order received
  std::string body;
  bool keep_alive = false;

  // The first value of header `name` (any case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

class HttpClient {
 public:
  // Connects to 127.0.0.1:`port`. Throws std::runtime_error when it cannot.
  explicit HttpClient(int port);
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;

  // Sends one request on the connection (reconnecting first when the server closed it)
  // and reads the reply. "Host" and, when there is a body, "Content-Length" are added.
  // Throws std::runtime_error on a connection failure.
  HttpReply Send(std::string_view method, std::string_view target, std::string_view body = {},
                 const Headers& headers = {});

  // POST `body` to "/rpc" with Content-Type application/json.
  HttpReply PostRPC(std::string_view body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class WebsocketClient {
 public:
  // Connects to 127.0.0.1:`port`. Throws std::runtime_error when it cannot.
  explicit WebsocketClient(int port);
  ~WebsocketClient();

  // Runs the opening handshake on "/notify" with the given extra headers (which replace
  // the client's own of the same name, such as "Sec-WebSocket-Version"). Returns the
  // server's reply: status 101 when the connection is open, else the refusal.
  HttpReply Handshake(const Headers& headers);

  // Sends one text message. Throws std::runtime_error on failure.
  void WriteText(std::string_view text);

  // Reads one message; nullopt once the server has closed the connection (a close
  // frame) or it broke. `closed_cleanly` (if given) tells whether a close frame came.
  std::optional<std::string> Read(bool* closed_cleanly = nullptr);

  // Runs the closing handshake; true when the server answered the close frame.
  bool Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quor::testclient
