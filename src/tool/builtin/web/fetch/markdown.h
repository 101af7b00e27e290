#pragma once

// HTML pages as Markdown for the WebFetch tool: the markup read once the way
// the HTML tokenizer reads it (comments, scripts and styles end where HTML
// ends them, and only real tags are markup), then a fixed sequence of
// pattern replacements over the whole text. Every pass runs in time linear
// in the text, whatever the markup.

#include <string>
#include <string_view>

namespace quarn::webfetch {

// Never fails; the result never begins or ends with white space and never
// holds more than one empty line in a row. Bytes that are not UTF-8 are read
// as Latin-1 first, so such a page converts like a valid one.
std::string HTMLToMarkdown(std::string_view html);

// The character references of the HTML standard decoded: named ones (the
// legacy names also without their semicolon, the longest known prefix of an
// unknown name), decimal and hexadecimal ones with the standard's
// replacements. Any other text stays as it is.
std::string DecodeHTMLEntities(std::string_view text);

}  // namespace quarn::webfetch
