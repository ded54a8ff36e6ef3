#pragma once

// AnyOf: a signal that closes when the first of several stop tokens is stopped.
//
// The toolkit's single-token waits (Channel::Send, Handover::Send, ReplyReceiver::Wait) take
// one stop token; a task that must give up on halt *or* pause hands them AnyOf{halt,
// pause}.Token(). A token that is already stopped closes the AnyOf in its constructor.
//
//   AnyOf stop{halt, pause};
//   if (queue.Send(item, stop.Token()) != SendStatus::kSent) { ... }
//
// The AnyOf watches its tokens while it lives; its Token() stays valid after it is gone
// (it then closes only if it had closed before). Neither copyable nor movable: the watches
// point into it. Token and Closed may be called from any thread.

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

namespace quor {

class AnyOf {
 public:
  explicit AnyOf(std::span<const std::stop_token> tokens) {
    watches_.reserve(tokens.size());
    for (const std::stop_token& t : tokens) {
      if (t.stop_possible()) watches_.push_back(std::make_unique<Watch>(t, Close{source_}));
    }
  }
  AnyOf(std::initializer_list<std::stop_token> tokens)
      : AnyOf(std::span<const std::stop_token>(tokens.begin(), tokens.size())) {}
  AnyOf(const AnyOf&) = delete;
  AnyOf& operator=(const AnyOf&) = delete;

  // Stopped once any of the tokens given to the constructor has been stopped.
  std::stop_token Token() const { return source_.get_token(); }
  bool Closed() const { return source_.stop_requested(); }

 private:
  // Holds its own copy of the source, so a watch never reaches into a destroyed AnyOf.
  struct Close {
    std::stop_source source;
    void operator()() noexcept { source.request_stop(); }
  };
  using Watch = std::stop_callback<Close>;

  std::stop_source source_;
  std::vector<std::unique_ptr<Watch>> watches_;
};

}  // namespace quor
