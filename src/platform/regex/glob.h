#pragma once

#include <string>
#include <string_view>

namespace quarn::platform {

// What a glob's readers differ in; the rest is common to every glob here.
struct GlobOptions {
  // "{a,b}" matches either piece (each piece a glob of its own); without it,
  // and for a "{" with no "}" after it, the braces are literal.
  bool Braces = false;
  // "[!a]" is every character but "a"; without it "!" is one of the class.
  bool BangNegatesClass = true;
};

// The body of a regular expression (no anchors) matching what |glob| does:
// "**/" any run of whole directories, none too; "**" anything; "*" anything
// but "/"; "?" one character but "/"; "[...]" a class as written, when a "]"
// closes it; every other character itself.
std::string GlobToRegex(std::string_view glob, const GlobOptions& options = {});

}  // namespace quarn::platform
