// loopback_server: the loopback messaging server on its own, for clients in other
// processes and scripts. Built with the tests; never installed.
//
//   loopback_server [--plain | --tls-dir DIR] [--leaf NAME] [--hold-ms N] [--host NAME]
//
// Serves on 127.0.0.1 at a port the system chooses and prints {"port":"<port>"} as its
// first line. With --tls-dir (the default is TLS in a fresh directory under /tmp) it writes
// the CA a client must trust to DIR/ca.pem and the leaf it presents to DIR/leaf.pem, and
// prints {"certs":"<DIR>"} as its second line. --leaf chooses the leaf: localhost (the
// default), second-serial, other-ca, other-name, expired. --hold-ms is how long an empty
// poll is held (2000). --host is the host name clients use as QuorServHost ("localhost").
//
// It runs until SIGINT or SIGTERM, then writes each violation it saw to standard error and
// exits with status 2 when there was one, 0 otherwise. Bad arguments: status 64.

#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <string_view>

#include "testing/loopback/loopback_server.h"
#include "testing/loopback/pki.h"

namespace {

using quor::loopback::Leaf;

int Usage(const std::string& why) {
  std::cerr << "loopback_server: " << why << "\n"
            << "usage: loopback_server [--plain | --tls-dir DIR] [--leaf NAME] [--hold-ms N] "
               "[--host NAME]\n";
  return 64;
}

bool WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string_view, Leaf> leaves = {
      {"localhost", Leaf::kLocalhost}, {"second-serial", Leaf::kLocalhostSecondSerial},
      {"other-ca", Leaf::kOtherCa},    {"other-name", Leaf::kOtherName},
      {"expired", Leaf::kExpired}};
  quor::loopback::LoopbackOptions options;
  std::string cert_dir;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--plain") {
      options.tls = false;
    } else if (arg == "--tls-dir") {
      const char* v = value();
      if (v == nullptr) return Usage("--tls-dir needs a directory");
      cert_dir = v;
    } else if (arg == "--leaf") {
      const char* v = value();
      if (v == nullptr || !leaves.contains(v)) return Usage("unknown leaf");
      options.leaf = leaves.at(v);
    } else if (arg == "--hold-ms") {
      const char* v = value();
      char* end = nullptr;
      long ms = v == nullptr ? -1 : std::strtol(v, &end, 10);
      if (v == nullptr || *end != '\0' || ms < 0) return Usage("--hold-ms needs a number");
      options.poll_hold = std::chrono::milliseconds(ms);
    } else if (arg == "--host") {
      const char* v = value();
      if (v == nullptr) return Usage("--host needs a name");
      options.host = v;
    } else {
      return Usage("unknown argument " + std::string(arg));
    }
  }

  if (options.tls) {
    if (cert_dir.empty()) {
      std::string templ = "/tmp/loopback-certs-XXXXXX";
      if (::mkdtemp(templ.data()) == nullptr) return Usage("cannot make a certificate directory");
      cert_dir = templ;
    }
    std::error_code ec;
    std::filesystem::create_directories(cert_dir, ec);
    const auto& pki = quor::loopback::TestPki::Get();
    if (!WriteFile(std::filesystem::path(cert_dir) / "ca.pem", pki.CaPem()) ||
        !WriteFile(std::filesystem::path(cert_dir) / "leaf.pem", pki.LeafPem(options.leaf))) {
      return Usage("cannot write to " + cert_dir);
    }
  }

  // The server's threads inherit a mask that leaves the stop signals to sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  quor::loopback::LoopbackServer server(options);
  auto port = server.Start();
  if (!port) {
    std::cerr << "loopback_server: " << port.error().Text() << "\n";
    return 1;
  }
  std::cout << "{\"port\":\"" << *port << "\"}" << std::endl;
  if (options.tls) std::cout << "{\"certs\":\"" << cert_dir << "\"}" << std::endl;

  int signal = 0;
  sigwait(&stop, &signal);
  server.Stop();
  auto violations = server.Violations();
  for (const auto& v : violations) std::cerr << "violation: " << v << "\n";
  return violations.empty() ? 0 : 2;
}
