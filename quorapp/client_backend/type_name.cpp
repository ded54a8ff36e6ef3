/*
 * Turns a std::type_info into readable text with the C++ ABI demangler, falling back to the raw
 * name when demangling fails.
 */
#include "quorapp/client_backend/type_name.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace quor::client_backend {

std::string TypeName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, so it must be released with std::free.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace quor::client_backend
