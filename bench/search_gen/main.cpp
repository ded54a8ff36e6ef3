// search_gen <directory> <messages> [seed]: writes one generated channel of that many
// messages into a store in the directory (QuorLocalDatabaseDir), with the repository's
// schema files, and prints what it wrote.

#include "bench/search_gen/search_gen.h"
#include "quorapp/client_backend/client_backend.h"
#include "testing/dbutil/test_support.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <directory> <messages> [seed]\n", argv[0]);
    return 2;
  }
  quor::dbutil::testing::ConfigureStoreDirs(argv[1], QUOR_SCHEMA_DIR);
  auto store =
      quor::client_backend::ClientBackend::New("0123456789abcdef0123456789abcdef", nullptr);
  if (!store) {
    std::fprintf(stderr, "opening the store failed: %s\n", store.error().c_str());
    return 1;
  }
  quor::searchgen::Options options;
  options.messages = std::atoi(argv[2]);
  if (argc > 3) options.seed = std::strtoull(argv[3], nullptr, 10);
  auto channel = quor::searchgen::GenerateChannel(**store, options);
  if (!channel) {
    std::fprintf(stderr, "generating failed: %s\n", channel.error().c_str());
    return 1;
  }
  std::printf("schema %s: %d messages, %d with attachments (%d names), %d mentions\n",
              (*store)->GetMessageSchema(*channel->row).c_str(), channel->messages,
              channel->messagesWithAttachments, channel->attachments, channel->mentions);
  for (const auto& [term, hits] : channel->plantedHits)
    std::printf("  %s: %d\n", term.c_str(), hits);
  return 0;
}
