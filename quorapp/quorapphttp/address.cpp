/*
 * Builds server addresses as plain strings. The public builders take the base from the
 * configuration, add a path and a name through Join and, where parameters are allowed, pass the
 * result to WithQuery, which uses EncodeQuery and FormEncode. Only query text is escaped: path
 * parts are inserted as given, except binary ids, which are turned into base64 first. No state is
 * kept between calls.
 */
#include "quorapp/quorapphttp/address.h"

#include "quorlib/config/config.h"
#include "quorlib/util/api.h"
#include "quorlib/util/hex.h"
#include "quorlib/util/idtext.h"

namespace quor::quorapphttp {
namespace {

// The 2 in the reserved size is for the two slashes added here, so the parts must come without a
// slash where they meet, or it is doubled.
std::string Join(std::string_view base, std::string_view path, std::string_view name) {
  std::string out;
  out.reserve(base.size() + path.size() + name.size() + 2);
  out.append(base).append("/").append(path).append("/").append(name);
  return out;
}

// Tests the map and not the encoded text: {"x", {}} is a non-empty map that encodes to nothing, so
// the address ends in a bare "?".
std::string WithQuery(std::string address, const QueryParams& params) {
  if (params.empty()) return address;
  address += '?';
  address += EncodeQuery(params);
  return address;
}

}  // namespace

std::string ServerBaseHTTPAddress() {
  const std::string scheme = config::MustGet("QuorUseTLS") == "true" ? "https" : "http";
  return scheme + "://" + config::MustGet("QuorServHost") + ":" + config::MustGet("QuorServPort");
}

std::string ComputeActionHTTPAddress(std::string_view action) {
  return Join(ServerBaseHTTPAddress(), util::APIActionPath, action);
}

std::string ComputeActionHTTPAddressWithParams(std::string_view action, const QueryParams& params) {
  return WithQuery(ComputeActionHTTPAddress(action), params);
}

std::string ComputeAccountActionHTTPAddress(std::string_view action, const QueryParams& params) {
  return WithQuery(Join(ServerBaseHTTPAddress(), util::APIAccountActionPath, action), params);
}

std::string computeAPIBaseHTTPAddress(std::string_view name) {
  return Join(ServerBaseHTTPAddress(), util::APIBase, name);
}

// The two ids and the slash between them go to Join as one name.
std::string computeAttachmentHTTPAddress(BytesView org_hint, BytesView attachment_id) {
  return Join(ServerBaseHTTPAddress(), util::APIFilesPath,
              util::Str64FromID(org_hint) + "/" + util::Str64FromID(attachment_id));
}

std::string computeDownloadAttachmentHTTPAddress(BytesView org_hint, BytesView attachment_id,
                                                 BytesView channel_hint, BytesView message_hint) {
  return Join(ServerBaseHTTPAddress(), util::APIFilesPath,
              util::Str64FromID(org_hint) + "/" + util::Str64FromID(attachment_id) + "/" +
                  util::Str64FromID(channel_hint) + "/" + util::Str64FromID(message_hint));
}

// The slot is not escaped, so a slash or space in it reaches the address as it is.
std::string computeRendezvousHTTPAddress(std::string_view slot) {
  return Join(ServerBaseHTTPAddress(), util::APIBase, "rendezvous/" + std::string(slot));
}

std::string computeConsoleHTTPAddress() {
  return Join(ServerBaseHTTPAddress(), util::APIBase, kConsoleLinkPath);
}

std::string FormEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // With unsigned char, a byte such as 0xC3 stays 195 and fails the ASCII range tests; it is then
  // written as "%C3".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      util::AppendHexByte(out, c, /*upper=*/true);
    }
  }
  return out;
}

std::string EncodeQuery(const QueryParams& params) {
  std::string out;
  for (const auto& [name, values] : params) {
    const std::string key = FormEncode(name);
    for (const std::string& value : values) {
      // The separator depends on output so far, not on position, so a leading name without values
      // leaves no stray "&": a without values and b=1 give "b=1".
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += FormEncode(value);
    }
  }
  return out;
}

}  // namespace quor::quorapphttp
