#pragma once

// The pair that names one local account.

#include <compare>
#include <string>

namespace quor::apptypes {

struct AccountIdentifier {
  std::string Username;
  std::string ServerURI;

  friend auto operator<=>(const AccountIdentifier&, const AccountIdentifier&) = default;
};

}  // namespace quor::apptypes
