#pragma once

// Addresses of the messaging server's API: the base address from the configuration, the
// action, file and other paths below it, and the form encoding of query parameters.
//
// Every builder reads QuorUseTLS, QuorServHost and QuorServPort from the configuration
// registry on each call (a missing key ends the process, see config::MustGet), so a
// change of configuration reaches the next address built. Safe from any thread.

#include "quorlib/util/bytes.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quor::quorapphttp {

// Query parameters: name to its values, in order. Names are encoded in ascending byte order.
using QueryParams = std::map<std::string, std::vector<std::string>>;

// The path segment of the organisation console link below the API base.
inline constexpr std::string_view kConsoleLinkPath = "console-link";

// "<scheme>://<host>:<port>": scheme "https" when QuorUseTLS is exactly "true", otherwise
// "http"; host and port as configured, the port always written.
std::string ServerBaseHTTPAddress();

// base "/quor/api/1.0/action/" name.
std::string ComputeActionHTTPAddress(std::string_view action);
// ComputeActionHTTPAddress, then "?" and the encoded query when `params` names anything.
std::string ComputeActionHTTPAddressWithParams(std::string_view action, const QueryParams& params);
// base "/quor/api/1.0/action/account/" name, then "?" and the query when `params` names anything.
std::string ComputeAccountActionHTTPAddress(std::string_view action, const QueryParams& params);
// base "/quor/api/1.0/" name.
std::string computeAPIBaseHTTPAddress(std::string_view name);
// base "/quor/api/1.0/files/" b64(org hint) "/" b64(attachment id): HEAD and PUT of an
// attachment body. b64 is URL-safe base64 with "=" padding.
std::string computeAttachmentHTTPAddress(BytesView org_hint, BytesView attachment_id);
// base "/quor/api/1.0/files/" b64 of the organisation hint, attachment id, channel hint and
// message hint, joined by "/": GET of an attachment body.
std::string computeDownloadAttachmentHTTPAddress(BytesView org_hint, BytesView attachment_id,
                                                 BytesView channel_hint, BytesView message_hint);
// base "/quor/api/1.0/rendezvous/" slot, the slot id inserted unchanged.
std::string computeRendezvousHTTPAddress(std::string_view slot);
// base "/quor/api/1.0/" kConsoleLinkPath.
std::string computeConsoleHTTPAddress();

// Form encoding of one text: ASCII letters, digits and "-", "_", ".", "~" stay, a space
// becomes "+", every other byte "%XX" (upper-case hex).
std::string FormEncode(std::string_view text);
// "name=value" pairs joined by "&": names in ascending byte order, each value of a name in
// its order, both form-encoded. A name without values contributes nothing.
std::string EncodeQuery(const QueryParams& params);

}  // namespace quor::quorapphttp
