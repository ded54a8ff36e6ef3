// Fuzzes the store's ingestion: the input is read as one container and stored into a fresh,
// empty store (a new account database per input, removed afterwards). Invariants: no
// crash; a container refused before its write (a preparation failure, too many channels)
// sends no row batch; the store stays usable (a second, empty container stores).

#include <sodium.h>

#include <variant>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "quorapp/client_backend/client_backend.h"
#include "quorapp/storage/volatile/volatile.h"
#include "quorlib/config/config.h"
#include "quorlib/events/container/container.h"
#include "quorlib/quorerr/store_event_error.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/idtext.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

class NullSink : public quor::quorlog::Sink {
 public:
  void Write(std::string_view) override {}
};

// The store directory of this process, made once (never freed) and removed at exit.
const std::string* gStoreDir = nullptr;

const std::string& StoreDir() {
  if (gStoreDir != nullptr) return *gStoreDir;
  std::string templ = (std::filesystem::temp_directory_path() / "quor-fuzz-XXXXXX").string();
  Check(::mkdtemp(templ.data()) != nullptr);
  gStoreDir = new std::string(templ);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(*gStoreDir, ec);
  });
  quor::config::Set("QuorLocalDatabaseDir", "", templ);
  quor::config::Set("QuorLocalSchemaDir", "", QUOR_SCHEMA_DIR);
  quor::quorlog::SetSink(std::make_shared<NullSink>());
  Check(sodium_init() >= 0);
  return *gStoreDir;
}

size_t BatchedRows(quor::client_backend::NotificationQueue& queue) {
  size_t rows = 0;
  while (auto item = queue.TryReceive()) {
    if (auto* batch = std::get_if<quor::client_backend::RowBatch>(&*item)) rows += batch->rows.size();
  }
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quor;
  const std::string& dir = StoreDir();

  util::BytesReader stream(BytesView(reinterpret_cast<const char*>(data), size));
  auto c = container::Unmarshal(stream, nullptr);
  if (!c) return 0;

  std::string name(16, '\0');
  randombytes_buf(name.data(), name.size());
  name = util::HexLower(name);
  {
    auto store = client_backend::ClientBackend::New(name, storage::volatilestorage::New());
    Check(store.has_value());
    auto queue = std::make_shared<client_backend::NotificationQueue>(1024);
    (*store)->RegisterNotificationChannel(queue);

    quorerr::StoreEventError failed;
    auto stored = (*store)->StoreContainer(*c, &failed);
    // An empty write after it: the batch of the first has left when this one starts.
    Check((*store)->StoreContainer(container::Container{}).has_value());
    size_t rows = BatchedRows(*queue);
    if (!stored) {
      const std::string& text = stored.error().Text();
      bool beforeWrite = failed.ErrorMessage.rfind("prepareEvent() failed: ", 0) == 0 ||
                         text.rfind("Can't handle ", 0) == 0;
      if (beforeWrite) Check(rows == 0);
    }
    Check((*store)->Close().has_value());
  }
  // The store's files: the account database and any channel database it attached.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().find(name) != std::string::npos) {
      std::filesystem::remove(entry.path());
    }
  }
  return 0;
}
