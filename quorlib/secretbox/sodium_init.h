#pragma once

// libsodium's one-time initialisation.

namespace quor::secretbox {

// Initialises libsodium once per process; later calls cost one atomic load. Every wrapper
// of a libsodium function calls it first, so no caller has to remember to. If libsodium
// cannot initialise (no usable random source) no key can be made safely: the process logs
// a critical line and ends.
void InitSodium();

}  // namespace quor::secretbox
