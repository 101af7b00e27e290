#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace quarn::platform {

// Slash-separated file paths, handled lexically ("." and ".." resolved
// by text, never by the file system). Only Abs and EvalSymlinks touch the system.

// The shortest equivalent path: repeated slashes become one, "." elements
// go, ".." removes the element before it (and is dropped right after the
// root). "" gives ".", a trailing slash is removed ("a/b/" gives "a/b").
std::string Clean(std::string_view path);

// The non-empty elements joined with "/" and cleaned; all empty gives "".
std::string Join(std::initializer_list<std::string_view> elems);
std::string Join(const std::vector<std::string>& elems);
template <class... T>
std::string Join(const T&... elems) {
  return Join(std::initializer_list<std::string_view>{std::string_view(elems)...});
}

// A path relative to |base| that reaches |target| when joined to it. Fails
// when one is absolute and the other is not, or when |base| climbs above
// what can be known: "Rel: can't make <target> relative to <base>".
Result<std::string> Rel(std::string_view base, std::string_view target);

// Cleaned absolute form, joined to the current directory when relative. The
// current directory is $PWD when that names the same directory (so a
// directory entered through a link keeps its linked name), else getcwd.
Result<std::string> Abs(std::string_view path);

// The last element, trailing slashes removed; "" gives ".", "/" gives "/".
std::string Base(std::string_view path);
// Everything but the last element, cleaned; "a" gives ".", "/a" gives "/".
std::string Dir(std::string_view path);
// The suffix from the last "." of the last element (".gz" of "a.tar.gz"), or "".
std::string Ext(std::string_view path);
bool IsAbs(std::string_view path);
// Splits right after the last slash: dir + file == path.
std::pair<std::string, std::string> Split(std::string_view path);
// A PATH-style list split on ':'; "" gives an empty list.
std::vector<std::string> SplitList(std::string_view list);

// Shell-style pattern match of the whole name: '*' any run of non-slash
// characters, '?' one non-slash character, "[a-z]" / "[^a-z]" a class,
// '\\' escapes the next character. A malformed pattern fails with
// ErrBadPattern ("syntax error in pattern").
Result<bool> Match(std::string_view pattern, std::string_view name);
const Error& ErrBadPattern();

// What EvalSymlinks attaches to a failed system call (Error::As finds it).
struct SymlinkWalkError {
  std::string op;    // "lstat" or "readlink"
  std::string path;  // the path handed to the call
  int errnum = 0;    // errno, e.g. ENOENT
};

// The path with every symbolic link resolved, cleaned; relative input gives
// a relative result. Fails when an element is missing or a link dangles
// ("lstat <path>: no such file or directory"), when a non-directory is
// walked through, or after 255 links.
Result<std::string> EvalSymlinks(std::string_view path);

// Whether |path| is |dir| or lies under it, comparing cleaned paths
// element-wise ("/a/bc" is not under "/a/b").
bool HasPrefixDir(std::string_view path, std::string_view dir);

}  // namespace quarn::platform
