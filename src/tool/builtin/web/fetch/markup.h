#pragma once

// The first pass of the HTML to Markdown conversion, and the form in which
// text decoded from character references travels through the later passes
// so that none of them takes it for markup. Private to the module.

#include <string>
#include <string_view>

namespace quarn::webfetch {

// Stands before one letter: 'l' '<', 'g' '>', 'a' '&', 's' itself.
inline constexpr char kMarkupSentinel = '\x01';

// The page with comments, script and style elements removed where HTML
// ends them, raw-text content and every stray '<' and '>' escaped, quoted
// attribute values holding no '<' or '>', and end tags written "</name>".
std::string TokenizeMarkup(std::string_view html);

// Decoded text made inert: its '<', '>' and '&' written with the sentinel.
std::string ProtectMarkupText(std::string_view text);
// The sentinel forms written back as the characters they stand for.
std::string UnprotectMarkupText(std::string_view text);

}  // namespace quarn::webfetch
