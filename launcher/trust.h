#pragma once

// Which downloaded updates the launcher is willing to start.

#include <string>

#include "quorlib/kesupdate/updates.h"
#include "quorlib/quorerr/error.h"

namespace quor::launcher {

// Ok when `update` may be started: its program is an executable regular file (not a
// link), and the updates directory, the update's own directory and its program all
// belong to the launcher's user and are writable by nobody else. Otherwise an error
// saying which of these fails. Anyone who could write any of them could choose the code
// that runs; an update without a usable program must not stop every later start.
Result<void> CheckStartableUpdate(const std::string& updates_dir, const kesupdate::Update& update);

}  // namespace quor::launcher
