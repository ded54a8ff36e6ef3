#pragma once

// The text form of an auto-add preference: standard base32 with "=" padding.

#include "quorlib/util/bytes.h"

#include <string>

namespace quor::quorapp {

std::string PaddedBase32(BytesView data);

}  // namespace quor::quorapp
