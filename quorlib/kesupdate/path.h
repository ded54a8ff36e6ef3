#pragma once

// Lexical path handling shared by the update scan and the launcher. Nothing here touches
// the file system.

#include <initializer_list>
#include <string>
#include <string_view>

namespace quor::kesupdate {

// The shortest path that names the same file by lexical rules alone: repeated separators
// and "." elements are dropped, each ".." is removed with the element before it, ".." at
// the root of an absolute path is dropped, leading ".." of a relative path stays, and no
// trailing separator is kept except for the root itself. The empty path becomes ".".
std::string CleanPath(std::string_view path);

// The non-empty elements joined with one "/" between them, then cleaned. All elements
// empty gives the empty text.
std::string JoinPath(std::initializer_list<std::string_view> elements);

// The per-user data directory for a given value of LOCALAPPDATA: the value joined with
// "kestivon", or the relative "kestivon" when the value is null or empty.
std::string DataDirFrom(const char* localappdata);

// The process's data directory: DataDirFrom(getenv("LOCALAPPDATA")), fixed on first use.
// Safe to call from any thread.
const std::string& DataDir();

}  // namespace quor::kesupdate
