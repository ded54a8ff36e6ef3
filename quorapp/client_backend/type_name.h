#pragma once

// The name of a row's record type in error texts and log lines ("%T").

#include <string>
#include <typeinfo>

namespace quor::client_backend {

// The demangled name of a dynamic type, as "quor::client_backend::AccountRow".
std::string TypeName(const std::type_info& type);

template <class T>
std::string TypeNameOf(const T& value) {
  return TypeName(typeid(value));
}

}  // namespace quor::client_backend
