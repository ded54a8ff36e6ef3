// Runs the real launcher program as a child, in a temporary installation whose
// KestivonApp.exe programs are shell scripts that record how they were started.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/kesupdate/update_tree.h"

namespace quor::launcher {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Empty pieces between separators are kept, but text after the last separator counts only when
// there is some: "a\n\nb\n" gives "a", "" and "b". That suits the records, where each item is
// ended by its separator and an empty argument must still show up.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Where the launcher's data directory lies, as the environment gives it.
enum class Env {
  kAppData,        // LOCALAPPDATA points into the test directory
  kUnset,          // no LOCALAPPDATA: "kestivon" below the working directory
  kBelowFile,      // LOCALAPPDATA is a regular file
  kLogIsDirectory  // the log file's path is a directory
};

// How one update differs from a complete one.
enum class Tweak { kNone, kNoProgram, kNotExecutable, kWritableByOthers, kOtherOwner };

struct UpdateSpec {
  std::string name;     // directory name below the updates directory
  std::string version;  // "1.2.0-6": version "1.2.0", build "6"
  Tweak tweak = Tweak::kNone;
};

// One row of the table below, with defaults for whatever a row leaves out. A row without
// want_started demands that no program ran, and one without want_stderr that standard error stayed
// empty.
struct Scenario {
  const char* name;
  const char* main;  // the main installation's version; nullptr: no build-version file
  std::vector<UpdateSpec> updates = {};
  bool updates_dir = true;
  Env env = Env::kAppData;
  std::vector<std::string> args = {};
  // Exit status of the scripts, the same for main and for each update.
  int program_status = 0;
  int want_exit = 0;
  std::string want_started = "";  // "main", an update's name, or "" for nothing
  // Parts of log lines, in the order they must appear; "$MAIN" and "$UPDATES" stand for the
  // installation folder and the updates directory.
  std::vector<std::string> want_log = {};
  std::string want_stderr = "";  // part of standard error; empty: nothing on it
  bool needs_root = false;
};

// gtest prints a failing parameter with this operator, so the name alone identifies the row.
std::ostream& operator<<(std::ostream& os, const Scenario& s) { return os << s.name; }

// A temporary installation with the launcher copied in, a data directory, a working
// directory and a record of the program that ran.
class Installation {
 public:
  explicit Installation(Env env) : env_(env) {
    install_ = tree_.Join("install");
    work_ = tree_.Join("work");
    testing::MakeDirs(install_);
    testing::MakeDirs(work_);
    launcher_ = install_ + "/launcher";
    // Has to be a real copy: the launcher finds its installation from its own executable with
    // links resolved, so a link would lead it back to the folder of the built binary.
    fs::copy_file(QUOR_LAUNCHER_BINARY, launcher_);
    ::chmod(launcher_.c_str(), 0755);
    switch (env) {
      case Env::kUnset:
        // Two forms of one place: the test reaches it through work_, while the launcher, running
        // inside work_, names it by the relative path.
        data_dir_ = work_ + "/kestivon";
        seen_updates_ = "kestivon/updates";
        break;
      case Env::kBelowFile:
        // With a regular file in the place of appdata, no directory can be made below it. The
        // paths set by the next case are still filled in.
        testing::WriteFile(tree_.Join("appdata"), "not a directory");
        [[fallthrough]];
      default:
        data_dir_ = tree_.Join("appdata/kestivon");
        seen_updates_ = data_dir_ + "/updates";
    }
    // A directory at this path makes opening the log for writing fail, although the data directory
    // itself is fine.
    if (env == Env::kLogIsDirectory) testing::MakeDirs(data_dir_ + "/kestivon_launcher.log");
  }

  const std::string& install() const { return install_; }
  std::string updates() const { return data_dir_ + "/updates"; }
  // The updates directory as the launcher names it (relative when LOCALAPPDATA is unset).
  const std::string& seen_updates() const { return seen_updates_; }
  std::string log_path() const { return data_dir_ + "/kestivon_launcher.log"; }
  // Path of a file the script of Program writes: "info", "fds" or "args".
  std::string record(const char* what) const { return tree_.Join("record.") + what; }

  // A program that records its path, working directory, an inherited variable, where its
  // descriptors point and its arguments, then exits with `status`.
  std::string Program(int status) const {
    // The descriptor links are read through $$, which stays the id of the script's own shell
    // inside $(...); the subshell's own output would be a pipe. They are read before the script
    // redirects its output to the record files. Arguments are ended by NUL bytes, since an
    // argument can hold a newline but never a NUL.
    std::string r = tree_.Join("record");
    return "#!/bin/sh\n"
           "r='" + r + "'\n"
           "fd0=$(readlink /proc/$$/fd/0); fd1=$(readlink /proc/$$/fd/1); "
           "fd2=$(readlink /proc/$$/fd/2)\n"
           "fds=$(for f in /proc/$$/fd/*; do readlink \"$f\"; done)\n"
           "printf '%s\\n' \"$0\" \"$(pwd -P)\" \"$QUOR_TEST_VAR\" \"$fd0\" \"$fd1\" \"$fd2\" "
           "> \"$r.info\"\n"
           "printf '%s\\n' \"$fds\" > \"$r.fds\"\n"
           "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$r.args\"\n"
           "exit " + std::to_string(status) + "\n";
  }

  // A null version leaves out only the version file; the program is still written, so when nothing
  // starts the cause is the version and not a missing program.
  void WriteMain(const char* version, int status) const {
    if (version != nullptr) WriteVersion(install_, version);
    testing::WriteProgram(install_, Program(status));
  }

  void WriteUpdate(const UpdateSpec& u, int status) const {
    std::string dir = updates() + "/" + u.name;
    WriteVersion(dir, u.version);
    if (u.tweak != Tweak::kNoProgram) {
      // 0644 gives a script that can be read but has no execute bit for anyone.
      testing::WriteProgram(dir, Program(status), u.tweak == Tweak::kNotExecutable ? 0644 : 0755);
    }
    // 0757 is 0755 with the write bit for others added; the group still cannot write.
    if (u.tweak == Tweak::kWritableByOthers) ::chmod(dir.c_str(), 0757);
    if (u.tweak == Tweak::kOtherOwner) {
      // Only root can give a directory to another user, hence needs_root in the row with this
      // tweak.
      EXPECT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    }
  }

  // Starts the launcher with `args` and the environment of `env`; returns its wait status.
  pid_t Start(const std::vector<std::string>& args, const std::string& tag = "") const {
    // Built from scratch rather than inherited, so a LOCALAPPDATA in the environment of the test
    // run cannot reach the launcher. For kUnset none is added below.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "QUOR_TEST_VAR=inherited value"};
    if (const char* asan = ::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);
    // The same path as in the next case; the difference is the regular file that the constructor
    // put there.
    if (env_ == Env::kBelowFile) env.push_back("LOCALAPPDATA=" + tree_.Join("appdata"));
    if (env_ == Env::kAppData || env_ == Env::kLogIsDirectory) {
      env.push_back("LOCALAPPDATA=" + tree_.Join("appdata"));
    }
    // These hold pointers into env, launcher_ and args, so env must not grow after this point, and
    // the strings must live until posix_spawn returns.
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    argv.push_back(const_cast<char*>(launcher_.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The tag keeps apart the output of launchers that run at the same time. Stdout and Stderr
    // read the files without a tag.
    posix_spawn_file_actions_addopen(&actions, 1, tree_.Join("stdout" + tag).c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, tree_.Join("stderr" + tag).c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Changes the directory in the child alone. With LOCALAPPDATA unset, this is where the
    // launcher's relative data directory ends up.
    posix_spawn_file_actions_addchdir_np(&actions, work_.c_str());
    pid_t pid = -1;
    int rc = posix_spawn(&pid, launcher_.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so rc and not errno goes to strerror.
    EXPECT_EQ(rc, 0) << std::strerror(rc);
    // The launcher may still be running here: this is its process id, and Wait has to collect it.
    return pid;
  }

  // The exit status of a started launcher, or -1 when it did not exit normally.
  static int Wait(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    // No exit status is negative, so a launcher killed by a signal cannot match a wanted one.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  int Run(const std::vector<std::string>& args) const { return Wait(Start(args)); }

  std::string Stdout() const { return ReadAll(tree_.Join("stdout")); }
  std::string Stderr() const { return ReadAll(tree_.Join("stderr")); }
  // The script records `pwd -P`, which has links resolved, so the path compared with it must have
  // them resolved too.
  std::string work() const { return fs::canonical(work_).string(); }

 private:
  static void WriteVersion(const std::string& dir, const std::string& version) {
    // Cuts at the first hyphen: "1.2.0-007" gives version "1.2.0" and build "007". Each spec needs
    // a hyphen, because without one npos + 1 wraps to 0 and both parts become the whole text.
    size_t hyphen = version.find('-');
    testing::WriteVersion(dir, version.substr(0, hyphen), version.substr(hyphen + 1));
  }

  testing::UpdateTree tree_;
  // Kept for Start, which derives the child's LOCALAPPDATA from it.
  Env env_;
  std::string install_, work_, launcher_, data_dir_, seen_updates_;
};

// Put into the log before the run. Finding it still at the very start afterwards shows that the
// launcher appends and does not truncate.
const char kEarlierLine[] = "2020/01/02 03:04:05 a line of an earlier run\n";
// Tests only the shape of the date and time and the blank after them, not whether the numbers are
// in range.
const std::regex kLinePrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// Arguments that a shell or a joined command line could split, drop or read differently, among
// them an empty one and UTF-8 text.
const std::vector<std::string> kOddArgs = {
    "with blank", "\"quoted\"", "", "back\\slash", "n\xc3\xa4ive \xe2\x9c\x93", "it's", "-x"};

// Each row lays out one installation and states what a run must do with it. The build takes part
// in the comparison: 1.2.0-6 beats main 1.2.0-5, while an equal 1.2.0-5 leaves main in place.
// Updates need not be listed by version, as NewestUpdateWins shows: it gives 1.3.0-1 first and
// wants 1.2.0-6 logged first. In NewestNotExecutableGivesMain, 1.3.0-1 is passed over, then
// 1.2.0-4 is found older than main 1.2.0-5, so main starts.
const Scenario kScenarios[] = {
    // The launcher's own edge cases.
    {.name = "EqualVersionsStartMain",
     .main = "1.2.0-5",
     .updates = {{"1700000000000001", "1.2.0-5"}},
     .want_started = "main",
     .want_log = {"starting Kestivon launcher...",
                  "updates found: [1.2.0-5 ($UPDATES/1700000000000001)]",
                  "main Kestivon version is newer/equal than available updates: main=1.2.0-5, "
                  "latestUpdate=1.2.0-5",
                  "kestivon launcher done"}},
    {.name = "NewestUpdateWins",
     .main = "1.2.0-5",
     .updates = {{"1700000000000002", "1.3.0-1"}, {"1700000000000001", "1.2.0-6"}},
     .want_started = "1700000000000002",
     .want_log = {"updates found: [1.2.0-6 ($UPDATES/1700000000000001), 1.3.0-1 "
                  "($UPDATES/1700000000000002)]",
                  "newer Kestivon update found, launching "
                  "path=$UPDATES/1700000000000002/KestivonApp.exe, ver=1.3.0-1",
                  "kestivon launcher done"}},
    {.name = "NewerMainLogsBoth",
     .main = "1.3.0-1",
     .updates = {{"1700000000000001", "1.2.0-9"}},
     .want_started = "main",
     .want_log = {"main Kestivon version is newer/equal than available updates: main=1.3.0-1, "
                  "latestUpdate=1.2.0-9"}},
    {.name = "NoUpdatesDirectoryStartsMain",
     .main = "1.2.0-5",
     .updates_dir = false,
     .want_started = "main",
     .want_log = {"kesupdate.FindAllKestivonUpdates failed: reading directory $UPDATES failed: ",
                  "no Kestivon updates found, using main kestivon: $MAIN/KestivonApp.exe, "
                  "ver=1.2.0-5"}},
    {.name = "ArgumentsArriveUnchanged",
     .main = "1.2.0-5",
     .args = kOddArgs,
     .want_started = "main"},
    {.name = "ProgramStatusIsLoggedNotReturned",
     .main = "1.2.0-5",
     .program_status = 3,
     .want_started = "main",
     .want_log = {"kestivon failed with error: exit status 3", "kestivon launcher done"}},
    {.name = "SkippedUpdateIsLogged",
     .main = "1.2.0-5",
     .updates = {{"1700000000000001", "1.2.0-007"}},
     .want_started = "main",
     .want_log = {"debug: FindAllKestivonUpdates: newUpdate($UPDATES/1700000000000001) failed: ",
                  "no Kestivon updates found"}},

    // Failures before anything starts.
    {.name = "MainWithoutVersionStartsNothing",
     .main = nullptr,
     .updates = {{"1700000000000001", "1.3.0-1"}},
     .want_exit = 1,
     .want_log = {"kesupdate.GetMainKestivon failed: reading "
                  "$MAIN/resources/app/build-version.json failed: "}},
    {.name = "DataDirectoryBelowAFile",
     .main = "1.2.0-5",
     .env = Env::kBelowFile,
     .want_exit = 2,
     .want_stderr = "creating data directory "},
    {.name = "LogPathIsADirectory",
     .main = "1.2.0-5",
     .env = Env::kLogIsDirectory,
     .want_exit = 2,
     .want_stderr = "cannot open log file: "},
    {.name = "UnsetAppDataUsesWorkingDirectory",
     .main = "1.2.0-5",
     .updates = {{"1700000000000001", "1.3.0-1"}},
     .env = Env::kUnset,
     .want_started = "1700000000000001",
     .want_log = {"newer Kestivon update found, launching "
                  "path=kestivon/updates/1700000000000001/KestivonApp.exe"}},

    // Updates that are not started.
    {.name = "NewestWithoutProgramGivesNextNewest",
     .main = "1.2.0-5",
     .updates = {{"1700000000000001", "1.2.0-6"},
                 {"1700000000000002", "1.3.0-1", Tweak::kNoProgram}},
     .want_started = "1700000000000001",
     .want_log = {"debug: getLatestKestivon: update $UPDATES/1700000000000002 passed over: file "
                  "$UPDATES/1700000000000002/KestivonApp.exe does not exist",
                  "newer Kestivon update found, launching "
                  "path=$UPDATES/1700000000000001/KestivonApp.exe, ver=1.2.0-6"}},
    {.name = "NewestNotExecutableGivesMain",
     .main = "1.2.0-5",
     .updates = {{"1700000000000001", "1.2.0-4"},
                 {"1700000000000002", "1.3.0-1", Tweak::kNotExecutable}},
     .want_started = "main",
     .want_log = {"passed over: $UPDATES/1700000000000002/KestivonApp.exe is not executable",
                  "main Kestivon version is newer/equal than available updates: main=1.2.0-5, "
                  "latestUpdate=1.2.0-4"}},
    {.name = "OnlyUpdateWithoutProgramGivesMain",
     .main = "1.2.0-5",
     .updates = {{"1700000000000001", "1.3.0-1", Tweak::kNoProgram}},
     .want_started = "main",
     .want_log = {"passed over", "using main kestivon: $MAIN/KestivonApp.exe, ver=1.2.0-5"}},
    {.name = "UpdateWritableByOthersIsPassedOver",
     .main = "1.2.0-5",
     .updates = {{"1700000000000001", "1.3.0-1", Tweak::kWritableByOthers}},
     .want_started = "main",
     .want_log = {"update $UPDATES/1700000000000001 passed over: $UPDATES/1700000000000001 is "
                  "writable by group or others"}},
    {.name = "UpdateOfAnotherUserIsPassedOver",
     .main = "1.2.0-5",
     .updates = {{"1700000000000001", "1.2.0-6"},
                 {"1700000000000002", "1.3.0-1", Tweak::kOtherOwner}},
     .want_started = "1700000000000001",
     .want_log = {"update $UPDATES/1700000000000002 passed over: $UPDATES/1700000000000002 "
                  "belongs to user 65534"},
     .needs_root = true},
};

std::string Expand(std::string s, const Installation& inst) {
  // $UPDATES becomes the path as the launcher names it, since the result is compared with the
  // launcher's own log lines.
  for (auto [key, value] : {std::pair<std::string, std::string>{"$MAIN", inst.install()},
                            {"$UPDATES", inst.seen_updates()}}) {
    // Each search begins again at the front, so the loop ends only if the value put in does not
    // contain the key itself.
    for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
  }
  return s;
}

class LauncherTest : public ::testing::TestWithParam<Scenario> {};

// Lays out the installation, runs the launcher to its end and only then reads what was left
// behind. The records are complete by then, because the launcher waits for the program it starts.
TEST_P(LauncherTest, Scenario) {
  const Scenario& sc = GetParam();
  if (sc.needs_root && ::geteuid() != 0) GTEST_SKIP() << "changing an owner needs root";
  Installation inst(sc.env);
  inst.WriteMain(sc.main, sc.program_status);
  // With kBelowFile the path runs through a regular file, so the directory could not be made.
  if (sc.updates_dir && sc.env != Env::kBelowFile) testing::MakeDirs(inst.updates());
  for (const UpdateSpec& u : sc.updates) inst.WriteUpdate(u, sc.program_status);
  // The other two environments end with status 2 before the log is open, so there is no log to
  // prepare or to check.
  const bool has_log = sc.env == Env::kAppData || sc.env == Env::kUnset;
  if (has_log) testing::WriteFile(inst.log_path(), kEarlierLine, 0600);

  EXPECT_EQ(inst.Run(sc.args), sc.want_exit);
  EXPECT_EQ(inst.Stdout(), "");
  if (sc.want_stderr.empty()) {
    EXPECT_EQ(inst.Stderr(), "");
  } else {
    EXPECT_NE(inst.Stderr().find(sc.want_stderr), std::string::npos) << inst.Stderr();
  }

  // What ran, and how.
  if (sc.want_started.empty()) {
    EXPECT_FALSE(fs::exists(inst.record("info"))) << "a program was started";
  } else {
    // The script's $0 is the path it was started by, so an update is expected under the launcher's
    // own name for the directory, which is relative when LOCALAPPDATA is unset.
    std::string want_program =
        sc.want_started == "main" ? inst.install() + "/KestivonApp.exe"
                                  : inst.seen_updates() + "/" + sc.want_started + "/KestivonApp.exe";
    std::vector<std::string> info = Split(ReadAll(inst.record("info")), '\n');
    // ASSERT and not EXPECT, because the indexing below needs all six lines; if no program ran,
    // the missing record splits into none.
    ASSERT_EQ(info.size(), 6u) << "the program did not run";
    EXPECT_EQ(info[0], want_program);
    EXPECT_EQ(info[1], inst.work());
    // Set in Start and passed through the launcher, which shows that the program inherits the
    // environment.
    EXPECT_EQ(info[2], "inherited value");
    EXPECT_EQ(info[3], "/dev/null");
    // Start pointed the launcher's own output and error at files, so finding the null device here
    // shows that the launcher redirected them for its program.
    EXPECT_EQ(info[4], "/dev/null");
    EXPECT_EQ(info[5], "/dev/null");
    // If the started program had inherited the log's descriptor, the file's path would be among
    // these links.
    std::string fds = ReadAll(inst.record("fds"));
    EXPECT_EQ(fds.find("kestivon_launcher.log"), std::string::npos) << fds;
    // Without arguments the script leaves an empty file, which splits into no pieces and so equals
    // an empty list.
    EXPECT_EQ(Split(ReadAll(inst.record("args")), '\0'), sc.args);
  }

  // The log: the earlier run's line first, every line dated, the wanted parts in order.
  if (!has_log) return;
  std::string log = ReadAll(inst.log_path());
  // rfind from position 0 can match only there, so this is a test for a prefix.
  EXPECT_EQ(log.rfind(kEarlierLine, 0), 0u) << log;
  std::vector<std::string> lines = Split(log, '\n');
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_search(line, kLinePrefix)) << line;
  // Moves only forward, which is what checks the order. It stays on the line that matched, so the
  // next part may be found in that same line. Once a part is missing it stands at the end, and the
  // parts after it fail as well.
  size_t next = 0;
  for (const std::string& part : sc.want_log) {
    std::string want = Expand(part, inst);
    while (next < lines.size() && lines[next].find(want) == std::string::npos) ++next;
    EXPECT_LT(next, lines.size()) << "missing, or out of order: " << want << "\nlog:\n" << log;
  }
}

// Names each test after its row. gtest wants these names unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Launcher, LauncherTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// Two launchers at once, each writing many lines, leave only whole lines.
TEST(LauncherLogTest, TwoLaunchersLeaveWholeLines) {
  constexpr int kSkipped = 150;
  Installation inst(Env::kAppData);
  inst.WriteMain("1.2.0-5", 0);
  for (int i = 0; i < kSkipped; ++i) {
    // A version file without a build makes the launcher skip the directory with one log line, so
    // each launcher has 150 such lines to write.
    testing::WriteBuildVersionFile(inst.updates() + "/" + std::to_string(1700000000000000 + i),
                                   R"({"version": "1.2.0"})");
  }
  // Both are started before either is waited for, so that their writes to the one log can overlap.
  pid_t a = inst.Start({}, ".a");
  pid_t b = inst.Start({}, ".b");
  EXPECT_EQ(Installation::Wait(a), 0);
  EXPECT_EQ(Installation::Wait(b), 0);

  std::string log = ReadAll(inst.log_path());
  std::vector<std::string> lines = Split(log, '\n');
  // Besides the 150 skipped directories, each launcher logs its start, that it uses main for want
  // of updates, and its end: 2 * (150 + 3) = 306 lines. No line of an earlier run is put in here.
  EXPECT_EQ(lines.size(), 2u * (kSkipped + 3));
  int skipped = 0, starts = 0;
  for (const std::string& line : lines) {
    ASSERT_TRUE(std::regex_search(line, kLinePrefix)) << line;
    // The prefix test covers the front of a line and ends_with its tail. Together with the exact
    // counts below, this would show a line that was cut, joined to another or lost.
    skipped += line.ends_with("failed: no build available, dir skipped") ? 1 : 0;
    starts += line.ends_with(" starting Kestivon launcher...") ? 1 : 0;
  }
  EXPECT_EQ(skipped, 2 * kSkipped);
  EXPECT_EQ(starts, 2);
}

}  // namespace
}  // namespace quor::launcher
