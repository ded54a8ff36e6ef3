// Archives through storeUpdate: what is written, what is refused, and that a refused
// archive leaves nothing behind.

#include "quorapp/updates/store.h"
#include "quorlib/kesupdate/updates.h"
#include "testing/kesupdate/update_tree.h"
#include "testing/log_capture.h"
#include "testing/updates/tar_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace quor::updates {
namespace {

namespace fs = std::filesystem;
using testing::TarItem;
using testing::TarWriter;

// A file that cannot be opened reads as "", so only a non-empty expected text proves that the file
// exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t Mode(const std::string& path) {
  struct stat st;
  // lstat looks at the path itself, not at what a link points to. A missing path gives 0, which
  // fails against the non-zero modes expected below.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A data directory with its updates directory, a canary file and an outside directory
// beside them.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary directories are made directly in `data_`, so one ".." out of an archive lands
    // beside the canary and "out", where Snapshot would show a change.
    data_ = tree_.path();
    updates_ = tree_.Join("updates");
    fs::create_directory(updates_);
    testing::WriteFile(tree_.Join("canary"), "canary");
    fs::create_directory(tree_.Join("out"));
  }

  // Everything below the data directory, as "path type size" lines.
  std::string Snapshot() {
    std::string out;
    std::vector<std::string> lines;
    for (auto& e : fs::recursive_directory_iterator(data_)) {
      // The third part is the file's content, not just its size, so an overwrite of equal length
      // shows as well. The type comes from symlink_status, so a link counts as a link and not as
      // its target.
      lines.push_back(fs::relative(e.path(), data_).string() + " " +
                      std::to_string(static_cast<int>(e.symlink_status().type())) + " " +
                      (e.is_regular_file() ? ReadFile(e.path().string()) : ""));
    }
    // Directory iteration has no fixed order, so the lines are sorted to make two snapshots
    // comparable.
    std::sort(lines.begin(), lines.end());
    for (auto& l : lines) out += l + "\n";
    return out;
  }

  void ExpectNothingLeft(const std::string& before, const std::string& what) {
    EXPECT_EQ(Snapshot(), before) << what;
    // The comparison alone would pass if a temporary directory was already there in `before`, so
    // the names are checked too.
    for (auto& e : fs::directory_iterator(data_)) {
      EXPECT_FALSE(e.path().filename().string().starts_with("kes_update")) << what;
    }
  }

  testing::UpdateTree tree_;
  std::string data_, updates_;
};

TEST_F(StoreTest, GoodArchiveIsStoredWithItsTreeAndModes) {
  // Both long names have 10 + 90 + 1 + 60 = 161 characters, more than the 100 bytes of the
  // header's name field, so they need a record ahead of the entry.
  const std::string long_dir(90, 'd');
  const std::string long_gnu = "resources/" + long_dir + "/" + std::string(60, 'g');
  const std::string long_pax = "resources/" + long_dir + "/" + std::string(60, 'p');
  TarWriter w;
  w.Update("1.4.2", "311")
      .Add({.type = '\0', .name = "old-style", .data = "v7", .mode = 0600})
      .File("wide-open", "x", 0777)
      .Dir("resources/locked/", 0500)
      .Dir("resources/" + long_dir + "/")
      .Add({.type = '0', .name = long_gnu, .data = "gnu"})
      .Add({.type = '0', .name = long_pax, .data = "pax", .long_form = TarItem::Long::kPax})
      .Link("resources/app/same", "build-version.json")
      .Link("resources/up", "../KestivonApp.exe")
      .Add({.type = '2', .name = "resources/" + long_dir + "/far", .mode = 0777,
            .link = "../../resources/" + long_dir + "/" + std::string(60, 'g')});
  testing::LogCapture log;
  auto stored = storeUpdate(data_, updates_, w.Gzip());
  ASSERT_TRUE(stored.has_value()) << stored.error().Text();
  EXPECT_FALSE(stored->already);
  const std::string& dir = stored->path;
  // The result must lie directly in the updates directory, not in the temporary one it was
  // unpacked into.
  EXPECT_EQ(fs::path(dir).parent_path().string(), updates_);
  const std::string name = fs::path(dir).filename().string();
  EXPECT_FALSE(name.empty());
  EXPECT_TRUE(std::all_of(name.begin(), name.end(), ::isdigit)) << name;

  EXPECT_EQ(ReadFile(dir + "/KestivonApp.exe"), "#!/bin/sh\n");
  EXPECT_EQ(Mode(dir + "/KestivonApp.exe"), 0755u);
  EXPECT_EQ(ReadFile(dir + "/old-style"), "v7");
  EXPECT_EQ(Mode(dir + "/old-style"), 0600u);
  EXPECT_EQ(Mode(dir + "/wide-open"), 0755u);  // others never get write
  EXPECT_EQ(Mode(dir + "/resources/locked"), 0700u);  // the owner keeps rwx
  EXPECT_EQ(ReadFile(dir + "/" + long_gnu), "gnu");
  EXPECT_EQ(ReadFile(dir + "/" + long_pax), "pax");
  EXPECT_EQ(fs::read_symlink(dir + "/resources/app/same"), "build-version.json");
  // Reading goes through the link, so the content proves where it leads: ".." from "resources"
  // reaches the top of the update, which is still inside.
  EXPECT_EQ(ReadFile(dir + "/resources/up"), "#!/bin/sh\n");
  // The target starts with "../../", which climbs from the 90-character directory to the top
  // exactly, and at over 100 bytes it does not fit the link field either.
  EXPECT_EQ(ReadFile(dir + "/resources/" + long_dir + "/far"), "gnu");
  // The stored directory must also be found by the lookup that kesupdate offers, with version and
  // build joined as "1.4.2-311".
  auto listed = kesupdate::FindAllKestivonUpdates(updates_);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().Version.String(), "1.4.2-311");
  for (auto& e : fs::directory_iterator(data_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("kes_update"));
  }
}

// Each refused archive: the error's text (a part of it) and nothing left behind.
TEST_F(StoreTest, RefusedArchivesLeaveNothing) {
  using Build = std::function<std::string()>;
  const auto with = [](std::function<void(TarWriter&)> f) -> Build {
    // `f` is copied into the closure because the archive is built later, in the loop, when the
    // parameter is long gone.
    return [f] {
      TarWriter w;
      // A complete update comes first, so the refusal is due to what `f` adds, and files have
      // already been written by then that must be removed again.
      w.Update("1.4.2", "311");
      f(w);
      return w.Gzip();
    };
  };
  const auto type = [&](char t) {
    return with([t](TarWriter& w) { w.Add({.type = t, .name = "odd", .link = "KestivonApp.exe"}); });
  };
  // 120 letters and "/../../x" make 128 characters, too long for the name field, so the ".."
  // elements reach the reader through a long-name or pax record.
  const std::string long_up = std::string(120, 'a') + "/../../x";
  struct Case {
    std::string name;
    Build archive;
    std::string error;  // a part of the error text
  };
  const std::vector<Case> cases = {
      {"top folder",
       [] {
         // Unpacking succeeds here: the program merely sits one level too deep, so the refusal
         // comes from the check of the finished tree.
         TarWriter w;
         w.Dir("resources/").Dir("resources/app/").File("resources/app/build-version.json",
                                                          R"({"version":"1.0.0","build":"1"})");
         w.Dir("top/").File("top/KestivonApp.exe", "x", 0755);
         return w.Gzip();
       },
       "kesupdate.CheckValidUpdate failed: file "},
      {"program a directory",
       [] {
         TarWriter w;
         w.Dir("resources/").Dir("resources/app/").File("resources/app/build-version.json",
                                                          R"({"version":"1.0.0","build":"1"})");
         // The name is right but belongs to a directory, which passes the unpacker and is refused
         // by the check after it.
         w.Dir("KestivonApp.exe/").File("KestivonApp.exe/inside", "x", 0755);
         return w.Gzip();
       },
       "KestivonApp.exe is not a regular file"},
      {"hard link", type('1'), "error: unsupported tar type flag: '1'"},
      {"char device", type('3'), "error: unsupported tar type flag: '3'"},
      {"block device", type('4'), "error: unsupported tar type flag: '4'"},
      {"fifo", type('6'), "error: unsupported tar type flag: '6'"},
      {"contiguous", type('7'), "error: unsupported tar type flag: '7'"},
      {"global header", type('g'), "error: unsupported tar type flag: 'g'"},
      {"sparse", type('S'), "error: unsupported tar type flag: 'S'"},
      {"volume label", type('V'), "error: unsupported tar type flag: 'V'"},
      {"unknown letter", type('Z'), "error: unsupported tar type flag: 'Z'"},
      {"unprintable", type('\x01'), "error: unsupported tar type flag: '\\x01'"},
      {"pax sparse",
       with([](TarWriter& w) {
         // The type byte is not 'S' here; the key alone makes the reader report the entry as
         // sparse.
         w.Add({.name = "sparse", .data = "x", .pax = {{"GNU.sparse.size", "1"}}});
       }),
       "error: unsupported tar type flag: 'S'"},
      {"dot-dot leaving", with([](TarWriter& w) { w.File("../x", "x"); }), "leaves the target"},
      {"dot-dot inside", with([](TarWriter& w) { w.File("resources/../y", "x"); }), "leaves the target"},
      {"absolute", with([](TarWriter& w) { w.File("/abs", "x"); }), "absolute name"},
      {"next temporary directory",
       with([](TarWriter& w) { w.File("../kes_update123/x", "x"); }), "leaves the target"},
      {"dot-dot by pax",
       with([&](TarWriter& w) {
         w.Add({.name = long_up, .data = "x", .long_form = TarItem::Long::kPax});
       }),
       "leaves the target"},
      {"dot-dot by long name", with([&](TarWriter& w) { w.File(long_up, "x"); }), "leaves the target"},
      {"link absolute", with([](TarWriter& w) { w.Link("l", "/etc/passwd"); }), "absolute"},
      {"link out", with([](TarWriter& w) { w.Link("l", "../out"); }), "links outside"},
      {"link chain",
       with([](TarWriter& w) { w.Link("x", ".").Link("y", "x/x/x/.."); }), "leads outside"},
      {"link chain by long link",
       with([](TarWriter& w) {
         // Sixty times "x/" and ".." make 122 characters, past the 100-byte link field. Resolving
         // "y" takes 61 hops, below the limit of 255, so the answer is "leads outside" and not
         // "too many levels".
         std::string chain;
         for (int i = 0; i < 60; ++i) chain += "x/";
         w.Link("x", ".").Link("y", chain + "..");
       }),
       "leads outside"},
      {"file through a link",
       with([](TarWriter& w) { w.Link("d", "resources").File("d/f", "x"); }), "symbolic link"},
      {"file onto a link",
       with([](TarWriter& w) { w.Link("f", "KestivonApp.exe").File("f", "x"); }), "symbolic link"},
      {"directory through a link",
       with([](TarWriter& w) { w.Link("d", "resources").Dir("d/sub/"); }), "symbolic link"},
      {"file before its directory",
       [] {
         TarWriter w;
         // The program is written before the second entry fails for want of "resources", so a
         // partly filled directory has to be cleared.
         w.File("KestivonApp.exe", "x", 0755).File("resources/app/build-version.json", "{}");
         return w.Gzip();
       },
       "No such file or directory"},
      {"end marker only", [] { return TarWriter().Gzip(); }, "kesupdate.CheckValidUpdate failed"},
      {"not gzip", [] { return std::string("plain text, no gzip"); },
       "unGzipTar failed: opening the gzip stream failed"},
      {"empty", [] { return std::string(); }, "unGzipTar failed: opening the gzip stream failed"},
      {"cut gzip",
       [] {
         TarWriter w;
         w.Update("1.4.2", "311").File("big", std::string(100000, 'b'));
         std::string gz = w.Gzip();
         // The cut falls inside the compressed data, so the gzip header is accepted and the
         // failure comes while entries are being read.
         return gz.substr(0, gz.size() / 2);
       },
       "unexpected EOF"},
      {"bad checksum",
       with([](TarWriter& w) {
         // Byte 150 is a digit of the checksum field. Flipping its lowest bit gives another octal
         // digit, such as '0' for '1', so the number still parses and the comparison itself must
         // fail.
         w.Add({.name = "f", .after_checksum = [](char* b) { b[150] ^= 1; }});
       }),
       "checksum mismatch"},
      {"size past the end",
       [] {
         TarWriter w;
         w.Update("1.4.2", "311").Add({.name = "f", .data = "x", .raw = [](char* b) {
           // Writes 00000303240, which is octal for 100000, while the entry has one byte of data.
           // The file is already created when its data runs out.
           std::snprintf(b + 124, 12, "%011o", 100000);
         }});
         return TarWriter::GzipBytes(w.Tar(false));
       },
       "unexpected EOF"},
      {"metadata over 1 MiB",
       with([](TarWriter& w) { w.File(std::string((1 << 20) + 10, 'n'), "x"); }), "metadata over 1 MiB"},
      {"NUL in a pax name",
       with([](TarWriter& w) {
         // The explicit length 3 keeps the NUL and the "b" in the string; a plain literal would
         // end at "a".
         w.Add({.name = "f", .pax = {{"path", std::string("a\0b", 3)}}});
       }),
       "NUL inside"},
      {"metadata without entry",
       [] {
         TarWriter w;
         w.Update("1.4.2", "311").Add({.type = 'L', .name = "././@LongLink", .data = "name"});
         return w.Gzip();
       },
       "metadata without an entry"},
  };
  testing::LogCapture log;
  for (const Case& c : cases) {
    // Taken anew for each case, before the archive is built, so one case cannot hide behind the
    // traces of another.
    const std::string before = Snapshot();
    auto stored = storeUpdate(data_, updates_, c.archive());
    // The message carries the case's name because the loop gives no other hint which archive was
    // accepted.
    ASSERT_FALSE(stored.has_value()) << c.name;
    EXPECT_NE(stored.error().Text().find(c.error), std::string::npos)
        << c.name << ": " << stored.error().Text();
    ExpectNothingLeft(before, c.name);
  }
}

// Trees packed by the system's tar unpack to the same tree.
TEST_F(StoreTest, SystemTarArchivesUnpackTheSame) {
  const std::string src = tree_.Join("src");
  testing::WriteProgram(src, "#!/bin/sh\necho hi\n");
  testing::WriteVersion(src, "2.0.0", "7");
  // A 150-character path that ustar can only hold with its prefix field.
  std::string deep = "resources";
  while (deep.size() < 120) deep += "/" + std::string(20, 'q');
  // `deep` grows by 21 from 9 until it reaches 135; a slash and 14 letters then make exactly 150.
  const std::string long_file = deep + "/" + std::string(149 - deep.size(), 'f');
  ASSERT_EQ(long_file.size(), 150u);
  testing::WriteFile(src + "/" + long_file, "deep", 0640);
  fs::create_symlink("app/build-version.json", src + "/resources/version-link");

  // Links are tested first, since is_directory and the file read would follow them. For
  // directories the mode is left out, because the unpacker adds owner rwx to them; file modes are
  // masked with 0755 as it does.
  const auto tree_of = [](const std::string& root) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
      const std::string rel = fs::relative(e.path(), root).string();
      if (e.is_symlink()) {
        out[rel] = "link " + fs::read_symlink(e.path()).string();
      } else if (e.is_directory()) {
        out[rel] = "dir";
      } else {
        out[rel] = "file " + std::to_string(Mode(e.path().string()) & 0755) + " " +
                   ReadFile(e.path().string());
      }
    }
    return out;
  };
  const auto expected = tree_of(src);
  for (const char* format : {"gnu", "pax", "ustar"}) {
    // The archive is placed beside `src`, not in it, so tar does not pack its own output.
    const std::string tgz = tree_.Join(std::string(format) + ".tgz");
    // Packing "." gives names that start with "./", so the unpacker's dropping of "." elements is
    // exercised along with the three ways of storing the long name.
    const std::string cmd = "tar --format=" + std::string(format) + " -czf " + tgz + " -C " +
                            src + " .";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    testing::LogCapture log;
    // Each format gets its own updates directory: in a shared one the second archive would have
    // the same version and end as `already` stored.
    fs::path updates = tree_.Join(std::string("updates-") + format);
    fs::create_directory(updates);
    auto stored = storeUpdate(data_, updates.string(), ReadFile(tgz));
    ASSERT_TRUE(stored.has_value()) << format << ": " << stored.error().Text();
    EXPECT_EQ(tree_of(stored->path), expected) << format;
  }
}

// Header forms other writers produce: a checksum summed over signed bytes, the prefix field
// outside the POSIX magic, a base-256 size.
TEST_F(StoreTest, HeaderForms) {
  testing::LogCapture log;
  const std::string latin1 = "caf\xe9";
  TarWriter w;
  w.Update("1.0.0", "1")
      .Add({.name = latin1, .data = "signed", .after_checksum = [](char* b) {
              // Recomputed as a signed sum with the checksum field taken as blanks. The byte 0xe9
              // in the name makes it 256 lower than the unsigned one, so acceptance shows that the
              // signed form is recognised.
              int sum = 0;
              for (int i = 0; i < 512; ++i) {
                sum += (i >= 148 && i < 156) ? ' ' : static_cast<signed char>(b[i]);
              }
              // Six digits and the NUL from snprintf fill bytes 148 to 154, and the blank below
              // takes 155, the last of the field.
              std::snprintf(b + 148, 8, "%06o", sum);
              b[155] = ' ';
            }})
      .Add({.name = "gnu-named", .data = "gnu", .raw = [](char* b) {
              // Two blanks and a NUL follow "ustar" here, so the magic differs from the POSIX one
              // and the text at offset 345 must not become part of the name.
              std::memcpy(b + 257, "ustar  \0", 8);
              std::memcpy(b + 345, "ignored", 7);
            }})
      .Add({.name = "posix-named", .data = "posix", .raw = [](char* b) {
              // Under the POSIX magic the same field counts: the entry has to appear as
              // "resources/posix-named".
              std::memcpy(b + 345, "resources", 9);
            }});
  auto stored = storeUpdate(data_, updates_, w.Gzip());
  ASSERT_TRUE(stored.has_value()) << stored.error().Text();
  EXPECT_EQ(ReadFile(stored->path + "/" + latin1), "signed");
  EXPECT_EQ(ReadFile(stored->path + "/gnu-named"), "gnu");
  EXPECT_EQ(ReadFile(stored->path + "/resources/posix-named"), "posix");

  TarWriter big;
  big.Update("1.0.1", "1").Add({.name = "f", .raw = [](char* b) {
    // Encodes the size 1 in base-256: the high bit of the first byte marks the form and the last
    // byte holds the value.
    std::memset(b + 124, 0, 12);
    b[124] = static_cast<char>(0x80);
    b[135] = 1;
  }});
  auto refused = storeUpdate(data_, updates_, big.Gzip());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("base-256 size is not supported"), std::string::npos)
      << refused.error().Text();
}

TEST_F(StoreTest, OlderOrEqualVersionsAreNotStored) {
  testing::LogCapture log;
  TarWriter v2;
  v2.Update("2.0.0", "5");
  auto first = storeUpdate(data_, updates_, v2.Gzip());
  ASSERT_TRUE(first.has_value()) << first.error().Text();

  // Storing the same archive again is a success with `already` set, and the path returned is that
  // of the first copy.
  auto same = storeUpdate(data_, updates_, v2.Gzip());
  ASSERT_TRUE(same.has_value()) << same.error().Text();
  EXPECT_TRUE(same->already);
  EXPECT_EQ(same->path, first->path);

  TarWriter v1;
  v1.Update("1.9.9", "5");
  // Taken after both earlier calls, so it covers just the refusal of the lower version.
  const std::string before = Snapshot();
  auto older = storeUpdate(data_, updates_, v1.Gzip());
  ASSERT_FALSE(older.has_value());
  // The builds are equal, so the order is decided by 1.9.9 against 2.0.0.
  EXPECT_EQ(older.error().Text(), "update 1.9.9-5 is not newer than 2.0.0-5");
  ExpectNothingLeft(before, "older");
  EXPECT_EQ(kesupdate::FindAllKestivonUpdates(updates_)->size(), 1u);
}

TEST_F(StoreTest, OfferRecordIsWrittenBesideTheUpdate) {
  testing::LogCapture log;
  TarWriter w;
  w.Update("3.0.0", "1");
  const ClientUpdateData offer{"3.0.0", "http://x/a", "c2ln"};
  auto stored = storeUpdate(data_, updates_, w.Gzip(), &offer);
  ASSERT_TRUE(stored.has_value()) << stored.error().Text();
  // The record's name is the update's path with a suffix, so it lies beside the directory and
  // leaves the update's own tree unchanged.
  EXPECT_EQ(Mode(stored->path + ".offer.json"), 0600u);
  auto record = ReadOfferRecord(stored->path);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Version, "3.0.0");
  EXPECT_EQ(record->URL, "http://x/a");
  EXPECT_EQ(record->Signature, "c2ln");
  // An update without a record gives an empty result, not an error.
  EXPECT_FALSE(ReadOfferRecord(updates_ + "/none").has_value());
}

TEST_F(StoreTest, StaleTemporaryDirectoriesGoAndOthersStay) {
  testing::LogCapture log;
  const std::string old_dir = tree_.Join("kes_update41"), fresh = tree_.Join("kes_update42");
  testing::WriteFile(old_dir + "/sub/file", "x");
  testing::WriteFile(fresh + "/file", "x");
  fs::create_directory(tree_.Join("kes_updateX"));  // not digits
  // The link has a matching name and leads to an old directory, so following it would delete
  // "out/keep".
  fs::create_symlink(tree_.Join("out"), tree_.Join("kes_update9"));
  testing::WriteFile(tree_.Join("out/keep"), "keep");
  // 3700 seconds lie just past the limit of one hour used below.
  const time_t hour_ago = ::time(nullptr) - 3700;
  // The times are set after the files are written, because creating an entry in a directory renews
  // its modification time.
  ASSERT_TRUE(testing::SetModTime(old_dir, hour_ago));
  ASSERT_TRUE(testing::SetModTime(tree_.Join("out"), hour_ago));
  // Made old as well, so that its name is the one thing that keeps it.
  ASSERT_TRUE(testing::SetModTime(tree_.Join("kes_updateX"), hour_ago));

  // Of the four candidates one goes: 42 is too new, 9 is a link and X is not a number.
  EXPECT_EQ(RemoveStaleUpdateDirs(data_, std::chrono::hours(1)), 1);
  EXPECT_FALSE(fs::exists(old_dir));
  EXPECT_TRUE(fs::exists(fresh + "/file"));
  EXPECT_TRUE(fs::is_symlink(tree_.Join("kes_update9")));
  EXPECT_EQ(ReadFile(tree_.Join("out/keep")), "keep");
  EXPECT_TRUE(fs::exists(tree_.Join("kes_updateX")));
}

}  // namespace
}  // namespace quor::updates
