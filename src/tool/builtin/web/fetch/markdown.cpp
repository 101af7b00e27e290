/*
 * Converts a page's HTML to Markdown by rewriting one string, pass after pass, with HTMLToMarkdown
 * setting the order. The bytes become UTF-8 and go through the markup tokenizer first, because the
 * patterns rely on '<' and '>' standing only in real tags. Code blocks, headings, quotes and list
 * items are then replaced from their captured content, the remaining inline markup after them, and
 * leftover tags last. Handlers decode references into a protected form that later passes neither
 * match as tags nor decode again, and the end of the conversion turns it back. The only shared
 * state is the constant pattern set.
 */
#include "tool/builtin/web/fetch/markdown.h"

#include <array>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "tool/builtin/web/fetch/markup.h"

namespace quarn::webfetch {

namespace {

using Groups = std::vector<std::string_view>;
using platform::Regex;

// The fixed patterns, compiled once; RE2 matches each in time linear in the
// text, so an unclosed tag never makes a search rescan the rest.
struct MarkdownPatterns {
  // Comments, script, style and noscript elements are gone with the markup
  // pass; drawings are no content either.
  Regex svg = Regex::MustCompile("(?is)<svg\\b[^>]*>.*?</svg>");
  // Has to run before the plain pre pattern, which would match the same element and keep the white
  // space between the two opening tags as part of the code.
  Regex preCode = Regex::MustCompile("(?is)<pre\\b[^>]*>\\s*<code\\b[^>]*>(.*?)</code>\\s*</pre>");
  Regex pre = Regex::MustCompile("(?is)<pre\\b[^>]*>(.*?)</pre>");
  Regex blockquote = Regex::MustCompile("(?is)<blockquote\\b[^>]*>(.*?)</blockquote>");
  Regex listItem = Regex::MustCompile("(?is)<li\\b[^>]*>(.*?)</li>");
  // Group 1 is a double-quoted target, group 2 a single-quoted one, group 3 the label. A link with
  // an unquoted href doesn't match, so only its label survives.
  Regex link = Regex::MustCompile(
      "(?is)<a\\b[^>]*\\bhref\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)')[^>]*>(.*?)</a>");
  Regex image = Regex::MustCompile("(?is)<img\\b[^>]*>");
  // The \b after the name keeps "<b" from matching <br> or <body>, as it keeps "<i" from matching
  // <img> in the next pattern.
  Regex strong = Regex::MustCompile("(?is)<(?:strong|b)\\b[^>]*>(.*?)</(?:strong|b)>");
  Regex emphasis = Regex::MustCompile("(?is)<(?:em|i)\\b[^>]*>(.*?)</(?:em|i)>");
  Regex code = Regex::MustCompile("(?is)<code\\b[^>]*>(.*?)</code>");
  Regex lineBreak = Regex::MustCompile("(?is)<br\\s*/?>");
  Regex block = Regex::MustCompile(
      "(?is)</?(article|aside|body|dd|div|dl|dt|footer|header|main|nav|p|section|table|tbody|td|tfoot|th|thead|tr|ul|"
      "ol)"
      "\\b[^>]*>");
  Regex anyTag = Regex::MustCompile("(?is)<[^>]+>");
  Regex lineFeeds = Regex::MustCompile("\n{3,}");
  Regex blanks = Regex::MustCompile("[ \t]+");
  // One pattern per level, with h1 at index 0: RE2 has no backreferences that could tie a closing
  // tag to the level of its opening tag.
  std::array<Regex, 6> headings = [] {
    std::array<Regex, 6> out = {Regex::MustCompile("(?is)<h1\\b[^>]*>(.*?)</h1>"),
                                Regex::MustCompile("(?is)<h2\\b[^>]*>(.*?)</h2>"),
                                Regex::MustCompile("(?is)<h3\\b[^>]*>(.*?)</h3>"),
                                Regex::MustCompile("(?is)<h4\\b[^>]*>(.*?)</h4>"),
                                Regex::MustCompile("(?is)<h5\\b[^>]*>(.*?)</h5>"),
                                Regex::MustCompile("(?is)<h6\\b[^>]*>(.*?)</h6>")};
    return out;
  }();
  // The attributes the conversion reads, double- and single-quoted.
  Regex altDouble = attribute("alt", "\\s*=\\s*\"([^\"]*)\"");
  Regex altSingle = attribute("alt", "\\s*=\\s*'([^']*)'");
  Regex srcDouble = attribute("src", "\\s*=\\s*\"([^\"]*)\"");
  Regex srcSingle = attribute("src", "\\s*=\\s*'([^']*)'");

  static Regex attribute(std::string_view name, std::string_view ending) {
    return Regex::MustCompile("(?is)\\b" + Regex::QuoteMeta(name) + std::string(ending));
  }
};

// Compiled at the first conversion: every start of the process would pay
// for them otherwise, and most sessions fetch no page.
const MarkdownPatterns& patterns() {
  // Initialized once even when threads race here, and never deleted, so the reference stays valid
  // until the process ends.
  static const MarkdownPatterns* p = new MarkdownPatterns();
  return *p;
}

// Every match of |re| replaced by what |handler| makes of its groups (group
// 0 the whole match; a group that took no part is empty).
std::string replaceMarkdownSubmatches(const Regex& re, std::string_view text,
                                      const std::function<std::string(const Groups&)>& handler) {
  // Each match is a list of offset pairs, start and end per group, negative for a group that took
  // no part. The groups are views into the text, so a handler must copy what it keeps; its output
  // is not searched again in this pass.
  const auto matches = re.FindAllStringSubmatchIndex(text);
  if (matches.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t last = 0;
  Groups groups;
  for (const auto& m : matches) {
    groups.clear();
    for (size_t g = 0; g + 1 < m.size(); g += 2) {
      groups.push_back(m[g] < 0 ? std::string_view() : text.substr(m[g], m[g + 1] - m[g]));
    }
    out.append(text.substr(last, m[0] - last));
    out += handler(groups);
    last = m[1];
  }
  out.append(text.substr(last));
  return out;
}

// The searched text must not be empty, or the position would never advance and the loop would not
// end.
std::string replaceText(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(text.substr(pos, hit - pos));
    out += to;
  }
  out.append(text.substr(pos));
  return out;
}

std::string normalizeLineEnds(std::string_view text) {
  // The pair goes first: replacing "\r" alone first would turn one "\r\n" into two line feeds.
  return replaceText(replaceText(text, "\r\n", "\n"), "\r", "\n");
}

// Returns at least one line, an empty one for empty text, and "a\n" gives "a" and "". The lines
// are views, so the text must outlive them.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

// Each line's runs of blanks collapsed to one and the line trimmed.
std::string collapseLines(std::string_view text) {
  // Runs of blanks never cross a line feed, so one pass serves every line.
  const std::string collapsed = patterns().blanks.ReplaceAllLiteral(text, " ");
  std::string out;
  out.reserve(collapsed.size());
  bool first = true;
  for (std::string_view line : splitLines(collapsed)) {
    if (!first) out += '\n';
    first = false;
    out += platform::TrimSpaceView(line);
  }
  return out;
}

// The page's bytes as UTF-8: a byte that starts no valid sequence is read
// as the Latin-1 character of its value.
std::string asUTF8(std::string_view text) {
  if (platform::ValidUTF8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (size_t i = 0; i < text.size();) {
    size_t size = 0;
    const char32_t r = platform::DecodeRune(text, i, &size);
    // The size tells a bad byte from a real U+FFFD, which takes three bytes in UTF-8. A lone 0xE9
    // is written as U+00E9, the bytes C3 A9.
    if (r == 0xFFFD && size <= 1) {
      platform::AppendRune(out, static_cast<unsigned char>(text[i]));
      ++i;
    } else {
      out.append(text.substr(i, size));
      i += size;
    }
  }
  return out;
}

// Declared early because it and markdownInlineMarkdown call each other, the inner call working on
// a captured part of the match.
std::string markdownInlineText(std::string_view text);

// References decoded into text that no later pass takes for markup or
// decodes again: what was escaped in the page stays text.
std::string decodedText(std::string_view text) { return ProtectMarkupText(DecodeHTMLEntities(text)); }

std::string markdownCodeText(std::string_view text) {
  // Tags vanish without a blank, so "<span>a</span>b" stays "ab". This precedes decoding, so an
  // escaped "&lt;b&gt;" is kept as code.
  std::string out = patterns().anyTag.ReplaceAllLiteral(text, "");
  out = normalizeLineEnds(decodedText(out));
  size_t b = 0;
  size_t e = out.size();
  while (b < e && out[b] == '\n') ++b;
  while (e > b && out[e - 1] == '\n') --e;
  return out.substr(b, e - b);
}

std::string markdownAttr(std::string_view tag, const Regex& doubleQuoted, const Regex& singleQuoted) {
  for (const Regex* re : {&doubleQuoted, &singleQuoted}) {
    // A present but empty attribute still counts as a match and ends the search with "".
    auto m = re->FindStringSubmatch(tag);
    if (!m.empty()) return platform::TrimSpace(decodedText(m[1]));
  }
  return "";
}

std::string markdownInlineMarkdown(std::string_view text) {
  const auto& p = patterns();
  // Images precede links so that a linked image becomes the label: an image "A" from i.png linked
  // to /x gives "[![A](i.png)](/x)".
  std::string out = replaceMarkdownSubmatches(p.image, text, [&](const Groups& g) {
    std::string alt = markdownAttr(g[0], p.altDouble, p.altSingle);
    std::string src = markdownAttr(g[0], p.srcDouble, p.srcSingle);
    if (src.empty()) return alt;
    return "![" + markdownInlineText(alt) + "](" + src + ")";
  });
  out = replaceMarkdownSubmatches(p.link, out, [&](const Groups& g) {
    std::string label = markdownInlineText(g[3]);
    std::string_view target = !platform::IsBlank(g[1]) ? g[1] : !platform::IsBlank(g[2]) ? g[2] : std::string_view();
    std::string href = platform::TrimSpace(decodedText(target));
    if (label.empty()) return href;
    if (href.empty()) return label;
    return "[" + label + "](" + href + ")";
  });
  out = replaceMarkdownSubmatches(p.strong, out,
                                  [](const Groups& g) { return "**" + markdownInlineText(g[1]) + "**"; });
  out = replaceMarkdownSubmatches(p.emphasis, out,
                                  [](const Groups& g) { return "_" + markdownInlineText(g[1]) + "_"; });
  out = replaceMarkdownSubmatches(p.code, out, [](const Groups& g) {
    return "`" + replaceText(platform::TrimSpace(markdownCodeText(g[1])), "`", "\\`") + "`";
  });
  return out;
}

std::string markdownInlineText(std::string_view text) {
  std::string out = markdownInlineMarkdown(text);
  // A blank, not nothing, replaces each leftover tag, so that words on either side of it don't run
  // together.
  out = patterns().anyTag.ReplaceAllLiteral(out, " ");
  out = normalizeLineEnds(decodedText(out));
  return platform::TrimSpace(collapseLines(out));
}

std::string cleanMarkdownText(std::string_view text) {
  // Lines are trimmed before line feeds are counted: "a\n \n \nb" first becomes "a\n\n\nb", which
  // then shrinks to "a\n\nb".
  std::string out = collapseLines(normalizeLineEnds(text));
  out = patterns().lineFeeds.ReplaceAllLiteral(out, "\n\n");
  return platform::TrimSpace(out);
}

// Serves both pre patterns, since each has the code in group 1.
std::string fencedCode(const Groups& g) { return "\n\n```\n" + markdownCodeText(g[1]) + "\n```\n\n"; }

}  // namespace

std::string HTMLToMarkdown(std::string_view html) {
  const auto& p = patterns();
  std::string text = TokenizeMarkup(asUTF8(html));
  // Drawings go before any other pattern runs, so that text inside them doesn't reach the result.
  text = p.svg.ReplaceAllLiteral(text, "");
  text = replaceMarkdownSubmatches(p.preCode, text, fencedCode);
  text = replaceMarkdownSubmatches(p.pre, text, fencedCode);
  for (size_t level = 1; level <= p.headings.size(); ++level) {
    text = replaceMarkdownSubmatches(p.headings[level - 1], text, [level](const Groups& g) {
      return "\n\n" + std::string(level, '#') + " " + markdownInlineText(g[1]) + "\n\n";
    });
  }
  // Headings are already converted here, so one inside a quote becomes a "> ## T" line. The inline
  // conversion removes the remaining tags, and each line feed left in its result starts another ">
  // " line.
  text = replaceMarkdownSubmatches(p.blockquote, text, [](const Groups& g) {
    std::string inner = markdownInlineText(g[1]);
    if (inner.empty()) return std::string("\n\n");
    std::string quoted;
    bool first = true;
    for (std::string_view line : splitLines(inner)) {
      if (!first) quoted += '\n';
      first = false;
      quoted += "> ";
      quoted += platform::TrimSpaceView(line);
    }
    return "\n\n" + quoted + "\n\n";
  });
  text = replaceMarkdownSubmatches(p.listItem, text, [](const Groups& g) {
    std::string inner = markdownInlineText(g[1]);
    if (inner.empty()) return std::string("\n");
    return "\n- " + inner + "\n";
  });
  // Handles inline markup outside the blocks above; their results hold no tags any more, so they
  // aren't converted twice.
  text = markdownInlineMarkdown(text);
  text = p.lineBreak.ReplaceAllLiteral(text, "\n");
  // Must precede the removal of all tags, which would leave only blanks between paragraphs.
  // "<p>a</p><p>b</p>" gets surplus line feeds here, and the final cleaning reduces it to
  // "a\n\nb".
  text = p.block.ReplaceAllLiteral(text, "\n\n");
  text = p.anyTag.ReplaceAllLiteral(text, " ");
  // Decoding comes before unprotecting, or text decoded earlier would be decoded twice: "&amp;lt;"
  // in a heading must end as "&lt;", not as "<".
  text = UnprotectMarkupText(DecodeHTMLEntities(text));
  return cleanMarkdownText(text);
}

}  // namespace quarn::webfetch
