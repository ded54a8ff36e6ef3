// unGzipTar and createRegularFile: the archive's entries written below one directory,
// every step relative to an open directory so that no link is ever followed.

#include "quorapp/quorapphttp/request.h"
#include "quorapp/updates/store.h"
#include "quorapp/updates/tar_reader.h"
#include "quorlib/util/strconv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace quor::updates {
namespace {

constexpr size_t kCopyBuffer = 256 * 1024;
// More links on one way than this is a loop.
constexpr int kMaxLinkHops = 255;

// An open descriptor, closed when it goes.
class Fd {
 public:
  // -1 stands for no descriptor. The declared moves rule out copies, so two objects cannot close
  // the same number.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The source is left at -1, so its destructor closes nothing.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  // Gives the descriptor up to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string Errno(int err) { return std::strerror(err); }

// The elements of a relative name, "." and empty ones dropped.
std::vector<std::string> Elements(std::string_view name) {
  // "./a//b/" gives {"a", "b"}, and "./" gives an empty list, which stands for the target itself.
  // ".." is kept for the callers to judge.
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view e = name.substr(start, end - start);
    if (!e.empty() && e != ".") out.emplace_back(e);
    start = end + 1;
  }
  return out;
}

std::string Joined(const std::vector<std::string>& elements, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += '/';
    out += elements[i];
  }
  // Zero elements give ".", so messages about the target directory still name a path.
  return out.empty() ? "." : out;
}

// One unpacking: the target directory and the links made so far.
class Unpacker {
 public:
  // root_fd is borrowed: the caller keeps it open as long as this object is used and closes it
  // afterwards.
  Unpacker(std::string target, int root_fd) : target_(std::move(target)), root_(root_fd) {}

  Result<void> Entry(const TarEntry& e, TarReader& reader);
  Result<void> CheckLinks();

 private:
  std::string Path(const std::vector<std::string>& el, size_t n) const {
    return target_ + "/" + Joined(el, n);
  }
  // Opens the directory made of the first `n` elements, refusing links on the way; with
  // `make`, missing elements are created with `mode`.
  Result<Fd> OpenDir(const std::vector<std::string>& el, size_t n, bool make, mode_t mode);
  // Whether the link at `el` resolves, through the links of the tree, inside the target.
  Result<bool> ResolvesInside(const std::vector<std::string>& el);

  std::string target_;
  int root_;
  // The path of each link made, as elements, for CheckLinks to go through at the end.
  std::vector<std::vector<std::string>> links_;
};

Result<Fd> Unpacker::OpenDir(const std::vector<std::string>& el, size_t n, bool make,
                             mode_t mode) {
  // A duplicate, because `cur` closes what it holds when it moves on and root_ must stay open for
  // the next entry. With n = 0 the duplicate itself is the result.
  Fd cur(::dup(root_));
  if (cur.get() < 0) return Failf("dup: %s", Errno(errno).c_str());
  for (size_t i = 0; i < n; ++i) {
    bool made = false;
    // A failure is passed over here: if the directory exists the openat below succeeds, and
    // otherwise it reports the error.
    if (make && ::mkdirat(cur.get(), el[i].c_str(), mode) == 0) made = true;
    // O_NOFOLLOW guards only the last element of a path, so the way is walked one element at a
    // time from the directory already open.
    Fd next(::openat(cur.get(), el[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      // Saved first, because fstatat may overwrite errno. The second look only serves to name a
      // link in the message.
      const int err = errno;
      struct stat st;
      if (::fstatat(cur.get(), el[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return Failf("open %s: %s is a symbolic link; nothing is written through a link",
                     Path(el, n).c_str(), Path(el, i + 1).c_str());
      }
      return Failf("open %s: %s", Path(el, i + 1).c_str(), Errno(err).c_str());
    }
    // mkdirat applies the umask, so the wanted mode is set again. A directory that was there
    // before keeps its mode.
    if (made && ::fchmod(next.get(), mode) != 0) {
      return Failf("chmod %s: %s", Path(el, i + 1).c_str(), Errno(errno).c_str());
    }
    cur = std::move(next);
  }
  return cur;
}

Result<void> Unpacker::Entry(const TarEntry& e, TarReader& reader) {
  const std::string quoted = quorapphttp::QuoteText(e.name);
  if (e.name.starts_with("/")) return Failf("tar entry %s has an absolute name", quoted.c_str());
  std::vector<std::string> el = Elements(e.name);
  for (const std::string& part : el) {
    if (part == "..") return Failf("tar entry %s leaves the target directory", quoted.c_str());
  }
  // Drops write permission for group and others and the set-id and sticky bits: 0777 and 04755
  // both become 0755.
  const mode_t file_mode = e.mode & 0755;
  switch (e.type) {
    case '0':
    case '\0': {
      if (el.empty()) return Failf("open %s: is a directory", target_.c_str());
      // Parents are not created for files; an archive must list a directory before what it holds.
      QUOR_TRY_ASSIGN(Fd dir, OpenDir(el, el.size() - 1, false, 0));
      return createRegularFile(dir.get(), el.back(), reader, file_mode);
    }
    case '5': {
      // Owner rwx is added so that later entries can be written inside: 0500 becomes 0700. An
      // entry "./" has no elements and just opens the target.
      QUOR_TRY_ASSIGN(Fd dir, OpenDir(el, el.size(), true, file_mode | 0700));
      return Ok();
    }
    case '2': {
      if (el.empty()) return Failf("symlink %s: file exists", target_.c_str());
      if (e.link.starts_with("/")) {
        return Failf("tar entry %s links to the absolute %s", quoted.c_str(),
                     quorapphttp::QuoteText(e.link).c_str());
      }
      // Lexically, from the link's own directory.
      std::vector<std::string> at(el.begin(), el.end() - 1);
      // `at` holds the depth below the target. For a link "a/l" to "../b" it goes from {a} to {}
      // to {b}, which is inside; for "l" to "../out" it is empty at the first "..", which is
      // refused.
      for (const std::string& part : Elements(e.link)) {
        if (part != "..") {
          at.push_back(part);
        } else if (at.empty()) {
          return Failf("tar entry %s links outside the target directory: %s", quoted.c_str(),
                       quorapphttp::QuoteText(e.link).c_str());
        } else {
          at.pop_back();
        }
      }
      QUOR_TRY_ASSIGN(Fd dir, OpenDir(el, el.size() - 1, false, 0));
      if (::symlinkat(e.link.c_str(), dir.get(), el.back().c_str()) != 0) {
        return Failf("symlink %s %s: %s", e.link.c_str(), Path(el, el.size()).c_str(),
                     Errno(errno).c_str());
      }
      links_.push_back(std::move(el));
      return Ok();
    }
    default: {
      const auto c = static_cast<unsigned char>(e.type);
      std::string shown;
      if (c >= 0x20 && c < 0x7f) {
        shown.push_back(static_cast<char>(c));
      } else {
        util::AppendEscapedByte(shown, c);
      }
      return Failf("error: unsupported tar type flag: '%s'", shown.c_str());
    }
  }
}

Result<bool> Unpacker::ResolvesInside(const std::vector<std::string>& el) {
  std::deque<std::string> todo(el.begin(), el.end());
  std::vector<std::string> at;
  int hops = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part == "..") {
      // ".." at the target directory itself would step out of it.
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(std::move(part));
    // Every element of `at` before the last is a real directory (or missing), so this
    // looks at the last element alone.
    const std::string rel = Joined(at, at.size());
    struct stat st;
    if (::fstatat(root_, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
      continue;
    }
    if (++hops > kMaxLinkHops) return Failf("link %s: too many levels of links", rel.c_str());
    std::string target(4096, '\0');
    const ssize_t n = ::readlinkat(root_, rel.c_str(), target.data(), target.size());
    if (n < 0) return Failf("readlink %s: %s", rel.c_str(), Errno(errno).c_str());
    target.resize(static_cast<size_t>(n));
    if (target.starts_with("/")) return false;
    // The link's own name goes, since its target is relative to the directory that holds it.
    at.pop_back();
    std::vector<std::string> parts = Elements(target);
    todo.insert(todo.begin(), parts.begin(), parts.end());
  }
  return true;
}

Result<void> Unpacker::CheckLinks() {
  // Runs after the last entry because a link may pass through links made later. With "x" to "."
  // and "y" to "x/x/x/..", the lexical check sees {x, x}, but each x resolves to the target itself
  // and the ".." then leaves it.
  for (const auto& el : links_) {
    QUOR_TRY_ASSIGN(bool inside, ResolvesInside(el));
    if (!inside) {
      return Failf("link %s leads outside the target directory", Joined(el, el.size()).c_str());
    }
  }
  return Ok();
}

}  // namespace

Result<void> createRegularFile(int dir_fd, const std::string& name, TarReader& reader,
                               uint32_t mode) {
  // A name that occurs twice in the archive truncates the earlier file, so the later entry wins. A
  // link in its place makes the open fail with ELOOP.
  Fd fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                 static_cast<mode_t>(mode)));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ELOOP) return Failf("open %s: a symbolic link; nothing is written through a link", name.c_str());
    return Failf("open %s: %s", name.c_str(), Errno(err).c_str());
  }
  // The mode given to openat is cut by the umask and ignored for an existing file, so it is set on
  // the descriptor. Writing goes on even if the mode lacks owner write, since permission was
  // checked at the open.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
    return Failf("chmod %s: %s", name.c_str(), Errno(errno).c_str());
  }
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  for (;;) {
    QUOR_TRY_ASSIGN(size_t n, reader.Read(buf.get(), kCopyBuffer));
    if (n == 0) break;
    // write may take fewer bytes than offered, so the loop goes on from what was accepted.
    for (size_t off = 0; off < n;) {
      const ssize_t w = ::write(fd.get(), buf.get() + off, n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Failf("write %s: %s", name.c_str(), Errno(errno).c_str());
      }
      off += static_cast<size_t>(w);
    }
  }
  // Released first so that the destructor does not close the number again. The result is checked
  // because some file systems report a failed write only at close.
  if (::close(fd.release()) != 0) return Failf("close %s: %s", name.c_str(), Errno(errno).c_str());
  return Ok();
}

Result<void> unGzipTar(BytesView archive, const std::string& target) {
  QUOR_TRY_ASSIGN(std::unique_ptr<TarReader> reader, TarReader::Open(archive));
  Fd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return Failf("open %s: %s", target.c_str(), Errno(errno).c_str());
  Unpacker unpacker(target, root.get());
  for (;;) {
    auto next = reader->Next();
    if (!next) return Fail(next.error().Wrap("reading the next entry"));
    if (!next->has_value()) break;
    // Entry has to finish before the next call of Next, which discards whatever data of the
    // current entry is still unread.
    QUOR_TRY(unpacker.Entry(**next, *reader));
  }
  return unpacker.CheckLinks();
}

}  // namespace quor::updates
