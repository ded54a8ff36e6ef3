#pragma once

// One request header of a server action.

#include <string>

namespace quor::apptypes {

struct HTTPHeader {
  std::string Key;
  std::string Value;
};

}  // namespace quor::apptypes
