/*
 * Formats the build's constants with one Sprintf call; the text constants go in as length and
 * pointer, cast to the int that "%.*s" takes.
 */
#include "quorapp/quorapphttp/build_identifier.h"

#include "quorlib/quorerr/error.h"
#include "quorlib/types/build.h"

namespace quor::quorapphttp {

std::string BuildIdentifier() {
  using namespace types;
  return Sprintf("%d::%.*s::%.*s::%.*s", kBuildNumber, static_cast<int>(kBuildVersion.size()),
                 kBuildVersion.data(), static_cast<int>(kBuildCode.size()), kBuildCode.data(),
                 static_cast<int>(kReleaseLine.size()), kReleaseLine.data());
}

}  // namespace quor::quorapphttp
