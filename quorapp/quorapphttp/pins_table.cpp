// The built-in pins. The hosts are placeholders under our service domain and the
// certificates were made for them once, their private keys not kept: the deployment's
// production and staging hosts, their leaf certificates and their CA replace them when
// they are known. Each host name must equal the QuorServHost used to reach that server.

#include "quorapp/quorapphttp/pins.h"
#include "quorlib/types/constants.h"

#include <string>
#include <vector>

namespace quor::quorapphttp {
namespace {

// The authority that issued both leaf certificates.
constexpr char kServerCaPem[] = R"PEM(-----BEGIN CERTIFICATE-----
MIIB4TCCAYegAwIBAgIULmmiw/Ah7X6/D6tj+m+VOAgNwpAwCgYIKoZIzj0EAwIw
PjERMA8GA1UECgwIS2VzdGl2b24xKTAnBgNVBAMMIEtlc3Rpdm9uIFNlcnZlciBD
QSAocGxhY2Vob2xkZXIpMB4XDTI2MTIxNDE5NTkwOVoXDTM2MTIxMTE5NTkwOVow
PjERMA8GA1UECgwIS2VzdGl2b24xKTAnBgNVBAMMIEtlc3Rpdm9uIFNlcnZlciBD
QSAocGxhY2Vob2xkZXIpMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEFSvXASq9
ne3xDT0lqgptUt60P8aYCD7dBZ1AFD5nqNlAxOBwZx2DVMrpGGFBrEz8+KXbfT7z
xk3GAt41gfIM26NjMGEwHQYDVR0OBBYEFBDEy6ElU5AtaVCtWt/v9NSYBzHgMB8G
A1UdIwQYMBaAFBDEy6ElU5AtaVCtWt/v9NSYBzHgMA8GA1UdEwEB/wQFMAMBAf8w
DgYDVR0PAQH/BAQDAgEGMAoGCCqGSM49BAMCA0gAMEUCIEQhFOfukUhHTOiTEp7W
Ps/AL383L5GZTqyi7utsZ0dmAiEAytTiYN4XwurZGKXXq1LMjZ5QyVj80YyALQFH
o4ueobU=
-----END CERTIFICATE-----
)PEM";

constexpr char kProductionLeafPem[] = R"PEM(-----BEGIN CERTIFICATE-----
MIICCzCCAbCgAwIBAgIUN+WKqxN0FkU4v1OXjUiwGzQZlQAwCgYIKoZIzj0EAwIw
PjERMA8GA1UECgwIS2VzdGl2b24xKTAnBgNVBAMMIEtlc3Rpdm9uIFNlcnZlciBD
QSAocGxhY2Vob2xkZXIpMB4XDTI2MTIxNDE5NTkwOVoXDTM2MTIxMTE5NTkwOVow
MjERMA8GA1UECgwIS2VzdGl2b24xHTAbBgNVBAMMFGFwaS5rZXN0aXZvbi5leGFt
cGxlMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEnrYpyOzcapNj2UQtBAIgYvJ6
Nf/0PCCYZk33uxPMwHnJ2txsLxXibrYR255FTuZAmLj3QRT9AVuUz9c06Mh8e6OB
lzCBlDAMBgNVHRMBAf8EAjAAMA4GA1UdDwEB/wQEAwIHgDATBgNVHSUEDDAKBggr
BgEFBQcDATAfBgNVHREEGDAWghRhcGkua2VzdGl2b24uZXhhbXBsZTAdBgNVHQ4E
FgQUpQSp6msNXUtzzODmMgWkOlhJS6kwHwYDVR0jBBgwFoAUEMTLoSVTkC1pUK1a
3+/01JgHMeAwCgYIKoZIzj0EAwIDSQAwRgIhANntsYKS9qPuayrKJ0WZ5fNk2f1V
chIyokZuVMLYEF7hAiEAznRHjtjRNy+oKS36eMtXixoIt+M+rLgY+nPFxpQ1AKI=
-----END CERTIFICATE-----
)PEM";

constexpr char kStagingLeafPem[] = R"PEM(-----BEGIN CERTIFICATE-----
MIICEjCCAbigAwIBAgIUN+WKqxN0FkU4v1OXjUiwGzQZlQEwCgYIKoZIzj0EAwIw
PjERMA8GA1UECgwIS2VzdGl2b24xKTAnBgNVBAMMIEtlc3Rpdm9uIFNlcnZlciBD
QSAocGxhY2Vob2xkZXIpMB4XDTI2MTIxNDE5NTkwOVoXDTM2MTIxMTE5NTkwOVow
NjERMA8GA1UECgwIS2VzdGl2b24xITAfBgNVBAMMGHN0YWdpbmcua2VzdGl2b24u
ZXhhbXBsZTBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABG8KWue2Z+Y9u3sfh/BG
rpeKjRPhxHAsoegAQhTgtaAFc3S2tKoNhqh5ATkJwVEX8QRFZVJxZ/rVoY1n6Aau
qE6jgZswgZgwDAYDVR0TAQH/BAIwADAOBgNVHQ8BAf8EBAMCB4AwEwYDVR0lBAww
CgYIKwYBBQUHAwEwIwYDVR0RBBwwGoIYc3RhZ2luZy5rZXN0aXZvbi5leGFtcGxl
MB0GA1UdDgQWBBThEfFZI7pecINQMHtbZuloxw9i9DAfBgNVHSMEGDAWgBQQxMuh
JVOQLWlQrVrf7/TUmAcx4DAKBggqhkjOPQQDAgNIADBFAiEAuHmu12RuWmpd5Q8N
hCTsE7rtuja70lM91hExOBvvQL0CIFDs3Dr4pIPaIIA1YkQ3GgoVBfOj9/S9kbMo
hDZlz06Y
-----END CERTIFICATE-----
)PEM";

}  // namespace

const std::vector<PinnedHostEntry>& BuiltInPins() {
  static const std::vector<PinnedHostEntry> table = {
      {"api." + std::string(types::ServiceDomain), kProductionLeafPem, kServerCaPem},
      {"staging." + std::string(types::ServiceDomain), kStagingLeafPem, kServerCaPem},
  };
  return table;
}

}  // namespace quor::quorapphttp
