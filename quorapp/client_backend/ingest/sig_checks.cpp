#include "quorapp/client_backend/ingest/sig_checks.h"

#include "quorlib/events/debug.h"
#include "quorlib/events/views.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <thread>

namespace quor::client_backend {

std::vector<Result<void>> checkSignatures(events::Backend& backend,
                                          std::span<const events::Event* const> events) {
  std::vector<Result<void>> out(events.size());
  // The key rings, looked up once per author on this task (the store's reads stay here).
  std::map<Bytes, events::ViewResult<events::AccountKeyRing>> rings;
  std::vector<const events::AccountKeyRing*> ringOf(events.size(), nullptr);
  for (size_t i = 0; i < events.size(); ++i) {
    const events::Event& e = *events[i];
    if (!e.IsSigned()) continue;
    auto it = rings.find(e.Header.AuthorHash);
    if (it == rings.end()) {
      it = rings.emplace(e.Header.AuthorHash, backend.FindAccountKeyRingByHash(e.Header.AuthorHash))
               .first;
    }
    if (!it->second) {
      out[i] = Fail(it->second.error());
    } else {
      ringOf[i] = it->second->get();
    }
  }

  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < events.size(); i = next++) {
      if (ringOf[i] == nullptr) continue;
      const events::Event& e = *events[i];
      events::DebugVerifyf("Verifying signature %s\n", std::string(e.EventType()).c_str());
      out[i] = ringOf[i]->VerifySignature(e.PartsAsByteArrays(), e.Footer.Signature);
    }
  };
  unsigned tasks = 1;
  if (events.size() >= kParallelSignatureChecks) {
    tasks = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxSignatureTasks);
  }
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < tasks; ++t) {
    helpers.emplace_back([&] {
      pthread_setname_np(pthread_self(), "sigcheck");
      work();
    });
  }
  work();
  for (auto& h : helpers) h.join();
  return out;
}

}  // namespace quor::client_backend
