/*
 * Runs the plain-file storage on a real temporary directory and checks it from two sides: through
 * the storage interface and by looking at the files and their modes directly. The fixture points
 * the configuration at a directory that does not exist yet and builds the storage with New. Path
 * cleaning and the refusal of an empty directory need no files and are tested without that
 * storage.
 */
#include "quorapp/storage/plaintext/plaintext.h"

#include "quorlib/config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quor::storage::plaintext {
namespace {

namespace fs = std::filesystem;

// The database directory sits one level below the temporary root, so a file escaping through ".."
// would land in the root, where a test can see it and TearDown removes it.
class PlaintextStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "quor-plaintext-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
    dir_ = root_ + "/db";  // not there yet: the first store makes it
    config::ResetForTest();
    // Has to come before New, which reads the directory once and hands it to the storage.
    config::Set("QuorLocalDatabaseDir", "", dir_);
    auto s = New();
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    storage_ = *s;
  }
  void TearDown() override {
    config::ResetForTest();
    std::error_code ec;
    // The error_code form keeps a failed clean-up from throwing.
    fs::remove_all(root_, ec);
  }

  // Gives 0xFFFF when stat fails, which no set of permission bits equals, so a missing file fails
  // the comparison.
  static unsigned Mode(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0xFFFF;
  }
  std::string KeyFile(const std::string& name) const { return dir_ + "/" + name; }
  // Bypasses the storage to plant content of any length. The temporary stream is closed at the end
  // of its statement, so the bytes are there for the next read.
  void WriteFile(const std::string& name, const std::string& content) {
    fs::create_directories(dir_);
    std::ofstream(KeyFile(name), std::ios::binary) << content;
  }

  std::string root_, dir_;
  std::shared_ptr<RemovableSecretStorage> storage_;
};

const std::string kName = "0123456789abcdef0123456789abcdef";

TEST_F(PlaintextStorageTest, StoresTheRawKeyOwnerOnlyAndReadsItBack) {
  Bytes raw;
  // Gives 0, 7, 14 up to 217: all different, with a zero byte and values above 127, so cutting at
  // NUL or changing the order would show.
  for (int i = 0; i < 32; ++i) raw.push_back(static_cast<char>(i * 7));
  ASSERT_TRUE(storage_->StoreLevel2Secret(kName, symmetric::NewFromBytes(raw)).has_value());

  EXPECT_EQ(Mode(dir_), 0700u);
  EXPECT_EQ(Mode(KeyFile(kName)), 0600u);
  std::ifstream in(KeyFile(kName), std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, raw);

  auto key = storage_->GetLevel2Secret(kName);
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  EXPECT_TRUE(key->Marshall().Equals(raw));

  // A second store replaces the file whole and leaves nothing else behind.
  ASSERT_TRUE(
      storage_->StoreLevel2Secret(kName, symmetric::NewFromBytes(Bytes(32, 'z'))).has_value());
  EXPECT_TRUE(storage_->GetLevel2Secret(kName)->Marshall().Equals(Bytes(32, 'z')));
  int files = 0;
  // Would also count a temporary file left beside the key.
  for (const auto& e : fs::directory_iterator(dir_)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1);
}

TEST_F(PlaintextStorageTest, NarrowsAWiderDirectoryBeforeWriting) {
  fs::create_directories(dir_);
  // Set explicitly, since the mode create_directories gives depends on the umask.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_TRUE(
      storage_->StoreLevel2Secret(kName, symmetric::NewFromBytes(Bytes(32, 'k'))).has_value());
  EXPECT_EQ(Mode(dir_), 0700u);
}

// A key protects the account's secret keys: a file of any length other than 32 is damaged
// or not ours, and must not turn into a zero-filled key.
TEST_F(PlaintextStorageTest, AFileOfAnyOtherLengthIsAnError) {
  // 31 and 33 sit on either side of the valid length; 33 and 40 give the same text because reading
  // stops after 33 bytes.
  for (size_t size : {0, 10, 31, 33, 40}) {
    WriteFile(kName, std::string(size, 'q'));
    auto key = storage_->GetLevel2Secret(kName);
    ASSERT_FALSE(key.has_value()) << size;
    std::string held = size > 32 ? "more than 32" : std::to_string(size);
    EXPECT_EQ(key.error().Text(),
              "Error reading level2 key: " + KeyFile(kName) + " holds " + held + " bytes, not 32");
  }
}

TEST_F(PlaintextStorageTest, MissingAndRemovedKeys) {
  // Not even the directory exists yet, which gives the same system error as a missing file.
  auto missing = storage_->GetLevel2Secret(kName);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "Error reading level2 key: open " + KeyFile(kName) + ": No such file or directory");

  ASSERT_TRUE(
      storage_->StoreLevel2Secret(kName, symmetric::NewFromBytes(Bytes(32, 'r'))).has_value());
  ASSERT_TRUE(storage_->RemoveLevel2Secret(kName).has_value());
  EXPECT_FALSE(fs::exists(KeyFile(kName)));
  EXPECT_FALSE(storage_->GetLevel2Secret(kName).has_value());
  // Removing twice is an error here, unlike in the in-memory storage.
  Result<void> again = storage_->RemoveLevel2Secret(kName);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "remove " + KeyFile(kName) + ": No such file or directory");
}

TEST_F(PlaintextStorageTest, NamesThatLeaveTheDirectoryAreRefused) {
  // The last name is built with its length, 3, as the literal alone would end at the NUL and
  // become the valid name "a".
  for (const std::string& name :
       std::vector<std::string>{"", ".", "..", "../outside", "a/b", std::string("a\0b", 3)}) {
    Result<void> w = storage_->StoreLevel2Secret(name, symmetric::NewFromBytes(Bytes(32, 'n')));
    ASSERT_FALSE(w.has_value()) << name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(w.error().Text().rfind("invalid storage name", 0), 0u) << w.error().Text();
    EXPECT_FALSE(storage_->GetLevel2Secret(name).has_value());
    EXPECT_FALSE(storage_->RemoveLevel2Secret(name).has_value());
  }
  // This is where "../outside" would have ended up.
  EXPECT_FALSE(fs::exists(root_ + "/outside"));
}

TEST_F(PlaintextStorageTest, PathsAreJoinedAndCleaned) {
  // Only text is handled, so the directory need not exist.
  PlainTextStorageImpl s("/var/lib//quor/./db/");
  EXPECT_EQ(*s.FilePath("abc"), "/var/lib/quor/db/abc");
}

TEST(PlaintextNewTest, AnEmptyDirectoryKeyIsRefused) {
  config::ResetForTest();
  // Set to empty rather than left out, because New ends the process on a missing key.
  config::Set("QuorLocalDatabaseDir", "", "");
  auto s = New();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "no QuorLocalDatabaseDir specified");
  config::ResetForTest();
}

}  // namespace
}  // namespace quor::storage::plaintext
