/*
 * Checks where a level-2 key is read from, written to and moved, with a real temporary directory
 * for the file side and an in-memory provider for the credential side. A fixture builds both
 * halves and captures the log. Tests seed the starting state directly, call the storage, then
 * inspect the provider, the directory and the log lines. Reads are driven by a generated table
 * that crosses the self-test's verdict, the key's place and a failing credential write; storing
 * and repeated use have tests of their own.
 */
#include "quorapp/storage/bestpossible/bestpossible.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "quorapp/storage/keyring/keyring_storage.h"
#include "quorapp/storage/plaintext/plaintext.h"
#include "quorlib/util/idtext.h"
#include "testing/keyring/test_support.h"

namespace quor::storage::bestpossible {
namespace {

namespace fs = std::filesystem;
using keyringstorage::testing::LogCapture;
using keyringstorage::testing::MemoryProvider;

const std::string kName = "00112233445566778899aabbccddeeff";
// Service, "::" and name: the form in which the provider files an entry. It has to follow the
// keyring storage's SECTION.
const std::string kTarget = "SecretStorage::" + kName;
// The two keys differ in every byte, so a returned or stored key shows which place it came from.
const Bytes kCredKey(32, 'C');  // the key found in the credential store
const Bytes kFileKey(32, 'F');  // the key found in the file

class BestPossibleFixture {
 public:
  BestPossibleFixture() {
    // mkdtemp replaces the XXXXXX in the buffer it is given, so the path needs a writable string
    // and is taken over only after the call.
    std::string templ = (fs::temp_directory_path() / "quor-bestpossible-XXXXXX").string();
    if (::mkdtemp(templ.data()) != nullptr) dir_ = templ;
    provider_ = std::make_shared<MemoryProvider>();
    log_ = LogCapture::Install();
  }
  ~BestPossibleFixture() {
    quorlog::SetSink(nullptr);
    // With an error code remove_all reports a failure instead of throwing, which in a destructor
    // would end the process.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::shared_ptr<bestPossibleStorageImpl> Storage(bool keyring_valid) {
    return std::make_shared<bestPossibleStorageImpl>(
        std::make_shared<plaintext::plainTextStorageImpl>(dir_),
        keyringstorage::NewWithProvider(provider_), keyring_valid);
  }
  std::string File() const { return dir_ + "/" + kName; }
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the storage looks for it. They are the raw key bytes, unlike the base64 text of a credential.
  void PutFile(const Bytes& key) { std::ofstream(File(), std::ios::binary) << key; }
  void PutCredential(const Bytes& key) { provider_->Put(kTarget, util::Base64Std(key)); }

  std::string dir_;
  std::shared_ptr<MemoryProvider> provider_;
  std::shared_ptr<LogCapture> log_;
};

enum class Where { kNowhere, kCredential, kFile, kBoth };

struct GetCase {
  std::string name;
  bool keyring_valid;
  Where key;
  bool migration_fails;
  // Expected: the key read (empty for an error), the error's start, what is left where,
  // and the start of every log line in order.
  Bytes want_key;
  std::string want_error;
  std::optional<Bytes> credential_after;
  bool file_after;
  std::vector<std::string> log;
};

const std::string kOp = "bestpossible.GetLevel2Secret";
const std::string kFallbackLine = "warn: " + kOp + ": keyring backend not valid, defaulting to plaintext";
// Stops before the path, which differs from run to run.
const std::string kNoFile = "Error reading level2 key: open ";
const std::string kSecureMissing = "warn: " + kOp + ": getting level2 from secure storage: Error reading level2 key: Element not found.";
const std::string kTrying = "warn: " + kOp + ": trying insecure storage";
const std::string kInsecureMissing = "error: " + kOp + ": getting level2 from insecure storage: " + kNoFile;
// Logged before the write is tried, so a failed move shows it as well, followed by kMoveFailed.
const std::string kMoved = "debug: " + kOp + ": couldn't get level2 from secure, but could from insecure";
const std::string kMoveFailed = "error: " + kOp + ": migrating from insecure to secure storage: credential store unavailable";

// Builds 16 cases: eight combinations of verdict and place, once with credential writes working
// and once with them failing. Only a key found just in the file, with a valid store, leads to a
// write, so the other seven expect the same in both rounds.
std::vector<GetCase> GetCases() {
  std::vector<GetCase> cases;
  for (bool fails : {false, true}) {
    // GoogleTest needs distinct parameter names, so the second round's get a suffix, as in
    // On_Both_MigrationFails.
    const std::string sfx = fails ? "_MigrationFails" : "";
    auto add = [&](std::string name, bool valid, Where where, Bytes key, std::string err,
                   std::optional<Bytes> cred_after, bool file_after, std::vector<std::string> log) {
      cases.push_back({name + sfx, valid, where, fails, std::move(key), std::move(err),
                       std::move(cred_after), file_after, std::move(log)});
    };
    // Self-test failed: the file alone counts, the credential store is never asked.
    add("Off_Nowhere", false, Where::kNowhere, "", kNoFile, std::nullopt, false, {kFallbackLine});
    // The credential is there but not consulted: the read fails as if there were no key, and the
    // entry stays.
    add("Off_Credential", false, Where::kCredential, "", kNoFile, kCredKey, false, {kFallbackLine});
    add("Off_File", false, Where::kFile, kFileKey, "", std::nullopt, true, {kFallbackLine});
    add("Off_Both", false, Where::kBoth, kFileKey, "", kCredKey, true, {kFallbackLine});
    // Self-test passed.
    add("On_Nowhere", true, Where::kNowhere, "", kNoFile, std::nullopt, false,
        {kSecureMissing, kTrying, kInsecureMissing});
    add("On_Credential", true, Where::kCredential, kCredKey, "", kCredKey, false, {});
    // The credential wins without a try at the file, so nothing is logged and the file stays; a
    // read deletes the file only as part of a move.
    add("On_Both", true, Where::kBoth, kCredKey, "", kCredKey, true, {});
    if (!fails) {
      // A key only in the file moves into the credential store; the file goes.
      add("On_File", true, Where::kFile, kFileKey, "", kFileKey, false,
          {kSecureMissing, kTrying, kMoved});
    } else {
      // The move fails: the read fails although the key was found; the file stays.
      add("On_File", true, Where::kFile, "", "credential store unavailable", std::nullopt, true,
          {kSecureMissing, kTrying, kMoved, kMoveFailed});
    }
  }
  return cases;
}

void PrintTo(const GetCase& c, std::ostream* os) { *os << c.name; }

class BestPossibleGetTest : public ::testing::TestWithParam<GetCase> {};

TEST_P(BestPossibleGetTest, ReadsFromTheRightPlaceAndMoves) {
  const GetCase& c = GetParam();
  BestPossibleFixture f;
  if (c.key == Where::kCredential || c.key == Where::kBoth) f.PutCredential(kCredKey);
  if (c.key == Where::kFile || c.key == Where::kBoth) f.PutFile(kFileKey);
  if (c.migration_fails) f.provider_->SetSetMode(MemoryProvider::Mode::kFails);

  auto storage = f.Storage(c.keyring_valid);
  Result<symmetric::SymmetricKey> key = storage->GetLevel2Secret(kName);
  if (c.want_error.empty()) {
    ASSERT_TRUE(key.has_value()) << key.error().Text();
    EXPECT_TRUE(key->Marshall().Equals(c.want_key));
  } else {
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().Text().rfind(c.want_error, 0), 0u) << key.error().Text();
  }

  // Asks the provider directly; another read through the storage could move the key and add log
  // lines.
  std::optional<std::string> cred = f.provider_->Entry(kTarget);
  if (c.credential_after) {
    EXPECT_EQ(cred, util::Base64Std(*c.credential_after));
  } else {
    EXPECT_FALSE(cred.has_value());
  }
  EXPECT_EQ(fs::exists(f.File()), c.file_after);

  std::vector<std::string> lines = f.log_->Lines();
  ASSERT_EQ(lines.size(), c.log.size()) << (lines.empty() ? "" : lines.back());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind(c.log[i], 0), 0u) << lines[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Table, BestPossibleGetTest, ::testing::ValuesIn(GetCases()),
                         [](const auto& info) { return info.param.name; });

// After a move the key comes from the credential store, with no further lines.
TEST(BestPossibleTest, TheSecondReadAfterAMoveUsesTheCredentialStore) {
  BestPossibleFixture f;
  f.PutFile(kFileKey);
  auto storage = f.Storage(true);
  ASSERT_TRUE(storage->GetLevel2Secret(kName).has_value());
  // The first read has logged its three lines by now (secure missing, trying the file, moved); the
  // second must leave the count as it is.
  size_t lines = f.log_->Lines().size();
  auto again = storage->GetLevel2Secret(kName);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->Marshall().Equals(kFileKey));
  EXPECT_EQ(f.log_->Lines().size(), lines);
}

TEST(BestPossibleTest, StoringWithAValidCredentialStoreWritesNoFileAndNeverFallsBack) {
  BestPossibleFixture f;
  auto storage = f.Storage(true);
  ASSERT_TRUE(storage->StoreLevel2Secret(kName, symmetric::NewFromBytes(kCredKey)).has_value());
  EXPECT_EQ(f.provider_->Entry(kTarget), util::Base64Std(kCredKey));
  EXPECT_FALSE(fs::exists(f.File()));

  f.provider_->SetSetMode(MemoryProvider::Mode::kFails);
  // Another name, with no credential yet, and a directory that is still empty, so a fallback to
  // the file would show up below.
  Result<void> failed = storage->StoreLevel2Secret("ffeeddccbbaa99887766554433221100",
                                                   symmetric::NewFromBytes(kFileKey));
  ASSERT_FALSE(failed.has_value());
  // The provider's error comes through unchanged, without the text that the read path adds.
  EXPECT_TRUE(failed.error() == f.provider_->failure);
  EXPECT_TRUE(fs::is_empty(f.dir_));
  EXPECT_TRUE(f.log_->Lines().empty());
}

// The plaintext fallback writes an owner-only file and says so in one line, however often
// it is used.
TEST(BestPossibleTest, StoringWithoutACredentialStoreWritesTheFileAndWarnsOnce) {
  BestPossibleFixture f;
  // mkdtemp made the directory 0700; widening it first lets the 0700 check below prove that
  // storing narrowed it again.
  ASSERT_EQ(::chmod(f.dir_.c_str(), 0755), 0);
  auto storage = f.Storage(false);
  ASSERT_TRUE(storage->StoreLevel2Secret(kName, symmetric::NewFromBytes(kFileKey)).has_value());
  ASSERT_TRUE(storage->StoreLevel2Secret(kName, symmetric::NewFromBytes(kFileKey)).has_value());
  auto key = storage->GetLevel2Secret(kName);
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  EXPECT_TRUE(key->Marshall().Equals(kFileKey));

  struct stat st;
  ASSERT_EQ(::stat(f.File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(f.dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(f.provider_->Entry(kTarget).has_value());
  std::vector<std::string> lines = f.log_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  // Three calls used the file, but the one line names the operation of the first, a store.
  EXPECT_EQ(lines[0], "warn: bestpossible.SetLevel2Secret: keyring backend not valid, defaulting to plaintext");
}

}  // namespace
}  // namespace quor::storage::bestpossible
