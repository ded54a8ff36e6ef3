#pragma once

// What the system has received on a TCP connection, for telling whether a request has
// arrived without taking any of it.

#include <cstdint>
#include <optional>

namespace quor::glue {

// The bytes the system has received in order on the TCP socket `fd` since it was
// connected (a FIN counts as one, and so does an urgent byte: the server's sockets read
// those in line, see StoppableListener::Accept): those still waiting on the socket and
// those already read. Nullopt when the socket does not tell (not TCP).
std::optional<uint64_t> BytesReceived(int fd);

}  // namespace quor::glue
