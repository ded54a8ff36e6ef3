/*
 * Cleans and joins paths as text. CleanPath walks the elements once, keeping a stack of those that
 * survive. JoinPath passes its result through it, and the data directory is built with JoinPath.
 */
#include "quorlib/kesupdate/path.h"

#include <cstdlib>
#include <vector>

namespace quor::kesupdate {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  size_t leading_dotdots = 0;  // ".." elements of a relative path that cannot be removed
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(i, end - i);
    i = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // Only elements above the leading ".." ones can be taken back. For "../../a/.." the stack
      // grows to "..", "..", "a" with a count of 2, and the last ".." removes "a", leaving
      // "../..".
      if (kept.size() > leading_dotdots) {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
        ++leading_dotdots;
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(kept[k]);
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  // Without this test CleanPath would turn the empty text into ".".
  return any ? CleanPath(joined) : std::string();
}

std::string DataDirFrom(const char* localappdata) {
  if (localappdata == nullptr || *localappdata == '\0') return "kestivon";
  return JoinPath({localappdata, "kestivon"});
}

const std::string& DataDir() {
  static const std::string dir = DataDirFrom(std::getenv("LOCALAPPDATA"));
  return dir;
}

}  // namespace quor::kesupdate
