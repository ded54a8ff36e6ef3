#pragma once

// Canceler: the cancel registry of one transfer manager, through which a cancel request of
// the front end reaches the worker that transfers that attachment.
//
// A stand-in until the transfer managers exist: it has no operations yet, and the account's
// context carries one for uploads and one for downloads so that the operations that will
// use them have their place.

namespace quor::cancel {

class Canceler {
 public:
  Canceler() = default;
  Canceler(const Canceler&) = delete;
  Canceler& operator=(const Canceler&) = delete;
};

}  // namespace quor::cancel
