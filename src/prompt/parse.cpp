// Reading one instruction file's text: the front matter and its "paths",
// HTML comments outside fences, and the "@" include references.

#include <cctype>
#include <unordered_set>

#include "config/config.h"
#include "platform/path/path.h"
#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "prompt/internal.h"

namespace quarn::prompt {

namespace {

const platform::Regex& includePattern() {
  static const platform::Regex re = platform::Regex::MustCompile(R"((?:^|\s)@((?:[^\s\\]|\\ )+))");
  return re;
}

// Callers flip their fence state on each such line. Checking just the prefix lets an opening line
// with a language name after the marker count as well.
bool isFenceLine(std::string_view line) {
  std::string trimmed = platform::TrimSpace(line);
  return trimmed.starts_with("```") || trimmed.starts_with("~~~");
}

// from must not be empty, or find would succeed at every position. Moving past the inserted text
// keeps a replacement that itself contains from from being replaced again.
void replaceAllInPlace(std::string& text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

std::string trimBrackets(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == '[' || text[begin] == ']')) ++begin;
  while (end > begin && (text[end - 1] == '[' || text[end - 1] == ']')) --end;
  return std::string(text.substr(begin, end - begin));
}

}  // namespace

// Empty pieces are kept and the result has at least one element: "a,,b" gives "a", "" and "b", and
// empty text gives one empty string. Callers drop the blanks where they don't want them.
std::vector<std::string> splitInstructionText(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Front matter counts only if the text starts with a "---" line and a later line starts with
// "---". Otherwise the raw text becomes the body with its line endings untouched; with front
// matter, the body has "\n" endings.
NormalizedContent normalizeInstructionContent(std::string_view raw) {
  NormalizedContent out;
  std::string text(raw);
  replaceAllInPlace(text, "\r\n", "\n");
  if (text.starts_with("---\n")) {
    // For "---\npaths: a\n---\nHi", close is 12. The 8 characters from 4 are the front matter
    // "paths: a", the rest from 16 is "\nHi", and dropping one newline leaves "Hi".
    size_t close = text.find("\n---", 4);
    if (close != std::string::npos) {
      std::string frontMatter = text.substr(4, close - 4);
      std::string body = text.substr(close + 4);
      if (body.starts_with("\n")) body.erase(0, 1);
      std::vector<std::string> globs = instructionFrontmatterPaths(frontMatter);
      // A list made up solely of "**" restricts nothing, so Globs stays empty and the file counts
      // as unconditional. One narrower glob beside "**" keeps the whole list. The flag is also
      // true for an empty list, hence the separate empty check.
      bool everything = true;
      for (const auto& g : globs) everything = everything && platform::TrimSpace(g) == "**";
      out.Body = std::move(body);
      if (!globs.empty() && !everything) {
        out.Globs = std::move(globs);
        out.Conditional = true;
      }
      return out;
    }
  }
  out.Body = std::string(raw);
  return out;
}

// A line reader for the "paths" key alone, not a YAML parser. It takes values on the key's own
// line and from the "-" lines below it. Blank and "#" lines do not end the list; any other line
// does, so dashes under another key are ignored.
std::vector<std::string> instructionFrontmatterPaths(std::string_view frontMatter) {
  std::vector<std::string> values;
  bool inList = false;
  for (const std::string& rawLine : splitInstructionText(frontMatter, '\n')) {
    std::string line = platform::TrimSpace(rawLine);
    if (line.empty() || line.starts_with("#")) continue;
    if (line.starts_with("paths:")) {
      for (auto& v : splitInstructionPathValue(platform::TrimSpace(std::string_view(line).substr(6)))) {
        values.push_back(std::move(v));
      }
      inList = true;
    } else if (inList && line.starts_with("-")) {
      for (auto& v : splitInstructionPathValue(platform::TrimSpace(std::string_view(line).substr(1)))) {
        values.push_back(std::move(v));
      }
    } else {
      inList = false;
    }
  }
  std::vector<std::string> globs;
  for (const auto& value : values) {
    for (const auto& expansion : expandInstructionBraces(value)) {
      std::string glob = platform::TrimSpace(expansion);
      if (glob.ends_with("/**")) glob.resize(glob.size() - 3);
      if (!glob.empty()) globs.push_back(std::move(glob));
    }
  }
  return globs;
}

std::vector<std::string> splitInstructionPathValue(std::string_view value) {
  std::string text = trimBrackets(stripInstructionInlineComment(platform::TrimSpace(value)));
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::vector<std::string> pieces;
  std::string current;
  int depth = 0;
  for (char c : text) {
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      // A stray closing brace must not take depth below zero, or the commas after it would no
      // longer split.
      if (depth > 0) --depth;
    } else if (c == ',' && depth == 0) {
      pieces.push_back(std::move(current));
      current.clear();
      continue;
    }
    current.push_back(c);
  }
  // The last piece has no comma after it, so it is added here. After a trailing comma it is empty,
  // and the loop below drops it.
  pieces.push_back(std::move(current));
  for (const auto& piece : pieces) {
    std::string cleaned = cleanInstructionPathScalar(piece);
    if (!cleaned.empty()) out.push_back(std::move(cleaned));
  }
  return out;
}

// The comment goes first, because in '"a b" # note' the closing quote is last only once the note
// is gone. One matching pair of quotes is removed, and the size check keeps a lone quote character
// from being taken as a pair.
std::string cleanInstructionPathScalar(std::string_view text) {
  std::string out = stripInstructionInlineComment(platform::TrimSpace(text));
  if (out.size() >= 2 && (out.front() == '"' || out.front() == '\'') && out.back() == out.front()) {
    out = out.substr(1, out.size() - 2);
  }
  return out;
}

// A "#" starts a comment only outside quotes and at the start or after a space or tab, so "a#b"
// stays whole and '"a # b" # c' becomes '"a # b"'. Each quote kind is plain text inside the other,
// and a backslash escapes only within double quotes. Without a comment the text comes back
// untrimmed.
std::string stripInstructionInlineComment(std::string_view text) {
  bool single = false, dbl = false, escape = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (escape) {
      escape = false;
      continue;
    }
    if (c == '"' && !single) {
      dbl = !dbl;
    } else if (c == '\'' && !dbl) {
      single = !single;
    } else if (c == '\\' && dbl) {
      escape = true;
    } else if (c == '#' && !single && !dbl && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t')) {
      return platform::TrimSpace(text.substr(0, i));
    }
  }
  return std::string(text);
}

// Expands the first brace group and recurses for the rest: "{a,b}.{x,y}" first gives "a.{x,y}" and
// "b.{x,y}", then a.x, a.y, b.x and b.y. Each step uses up a closing brace, so the recursion ends.
// The result grows as the product of the group sizes. Text without a complete group is returned as
// it is.
std::vector<std::string> expandInstructionBraces(std::string_view text) {
  size_t open = text.find('{');
  size_t close = open == std::string_view::npos ? open : text.find('}', open + 1);
  if (close == std::string_view::npos) return {std::string(text)};
  std::string_view prefix = text.substr(0, open);
  std::string_view suffix = text.substr(close + 1);
  std::vector<std::string> out;
  // Alternatives are trimmed, so "{ts, tsx}" yields no glob with a space in it.
  for (const std::string& alternative : splitInstructionText(text.substr(open + 1, close - open - 1), ',')) {
    std::string joined = std::string(prefix) + platform::TrimSpace(alternative) + std::string(suffix);
    for (auto& expansion : expandInstructionBraces(joined)) {
      if (!platform::IsBlank(expansion)) out.push_back(std::move(expansion));
    }
  }
  return out;
}

// Works line by line and carries two states across lines. Comment markers inside a fence are
// sample text and stay.
std::string stripInstructionHTMLComments(std::string_view text) {
  if (text.find("<!--") == std::string_view::npos) return std::string(text);
  std::string out;
  bool inComment = false, inFence = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // The line keeps its newline, so appending it whole preserves the line structure. The last
    // line may have none.
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, end - pos);
    pos = end;
    // This comes before the fence test, so a fence marker inside a comment does not flip inFence.
    // If the comment never closes, the rest of the text is dropped.
    if (inComment) {
      size_t close = line.find("-->");
      if (close != std::string_view::npos) {
        out.append(line.substr(close + 3));
        inComment = false;
      }
      continue;
    }
    if (isFenceLine(line)) {
      out.append(line);
      inFence = !inFence;
      continue;
    }
    size_t open = line.find("<!--");
    if (inFence || open == std::string_view::npos) {
      out.append(line);
      continue;
    }
    // Starting behind the opening marker keeps the dashes of "<!-->" from serving as the closing
    // marker too.
    size_t close = line.find("-->", open + 4);
    if (close != std::string_view::npos) {
      out.append(line.substr(0, open));
      out.append(line.substr(close + 3));
    } else {
      // The line's newline goes with the comment, so the text before and after it ends up on one
      // line: "a <!-- x\ny --> b\n" becomes "a  b\n".
      out.append(line.substr(0, open));
      inComment = true;
    }
  }
  return out;
}

// Drops code spans so that an "@" inside one is not read as an include. A run of backticks is
// closed by the next occurrence of the same run, which lets a double run enclose a single
// backtick. A run with no partner on the line stays as literal text.
std::string stripInstructionCodeSpans(std::string_view line) {
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] != '`') {
      out.push_back(line[i++]);
      continue;
    }
    size_t runEnd = i;
    while (runEnd < line.size() && line[runEnd] == '`') ++runEnd;
    std::string delimiter(runEnd - i, '`');
    size_t close = line.find(delimiter, runEnd);
    if (close == std::string_view::npos) {
      out.append(delimiter);
      i = runEnd;
      continue;
    }
    i = close + delimiter.size();
  }
  return out;
}

// Returns paths in order of appearance, repeats included. Relative references start from the
// directory of filePath, the file that holds them, and not from the working directory.
std::vector<std::string> instructionIncludePaths(std::string_view body, std::string_view filePath) {
  std::vector<std::string> out;
  std::string base = platform::Dir(filePath);
  bool inFence = false;
  for (const std::string& line : splitInstructionText(body, '\n')) {
    if (isFenceLine(line)) {
      inFence = !inFence;
      continue;
    }
    if (inFence) continue;
    for (const auto& match : includePattern().FindAllStringSubmatch(stripInstructionCodeSpans(line))) {
      std::string path = resolveInstructionIncludePath(match[1], base);
      if (!path.empty() && instructionIncludeTextFile(path)) out.push_back(std::move(path));
    }
  }
  return out;
}

std::string resolveInstructionIncludePath(std::string_view reference, std::string_view baseDir) {
  std::string ref = platform::TrimSpace(reference);
  if (size_t hash = ref.find('#'); hash != std::string::npos) ref.resize(hash);
  replaceAllInPlace(ref, "\\ ", " ");
  ref = platform::TrimSpace(ref);
  if (ref.empty() || ref == "/" || ref.starts_with("@")) return {};
  if (ref.starts_with("~/")) {
    // Without a known home the reference is dropped, so "~" is never taken as a directory name.
    std::string home = config::ExpandHome("~");
    if (platform::IsBlank(home) || home == "~") return {};
    return platform::Clean(platform::Join(home, std::string_view(ref).substr(2)));
  }
  if (ref.starts_with("/")) return platform::Clean(ref);
  if (looksLikeRelativeInstructionPath(ref)) return platform::Clean(platform::Join(baseDir, ref));
  return {};
}

// Looks at the first character alone, so a plain word also counts as a path. isalnum needs a
// non-negative value, hence the cast, and the ASCII limit keeps the answer for other bytes
// independent of the locale.
bool looksLikeRelativeInstructionPath(std::string_view text) {
  if (text.empty()) return false;
  unsigned char c = static_cast<unsigned char>(text.front());
  return (c < 0x80 && std::isalnum(c)) || c == '.' || c == '_' || c == '-';
}

bool instructionIncludeTextFile(std::string_view path) {
  static const std::unordered_set<std::string_view> kAllowed = {
      ".c", ".f", ".h", ".r", ".cc", ".cs", ".ex", ".go", ".hs", ".js", ".kt", ".md", ".ml", ".pl",
      ".pm", ".py", ".rb", ".rs", ".sh", ".ts", ".bat", ".cfg", ".cjs", ".clj", ".cmd", ".cpp",
      ".css", ".csv", ".cts", ".cxx", ".edn", ".ejs", ".elm", ".env", ".erb", ".erl", ".exs", ".f90",
      ".f95", ".for", ".gql", ".hbs", ".hpp", ".hrl", ".htm", ".hxx", ".ini", ".jsx", ".kts", ".lhs",
      ".log", ".lua", ".mjs", ".mli", ".mts", ".org", ".php", ".ps1", ".pug", ".pyi", ".pyw", ".rst",
      ".sbt", ".sql", ".tex", ".tsx", ".txt", ".vue", ".xml", ".yml", ".zsh", ".adoc", ".bash",
      ".cljc", ".cljs", ".conf", ".dart", ".diff", ".fish", ".html", ".jade", ".java", ".json",
      ".less", ".lock", ".make", ".rake", ".sass", ".scss", ".text", ".toml", ".yaml", ".astro",
      ".cmake", ".latex", ".patch", ".proto", ".scala", ".swift", ".config", ".gradle", ".svelte",
      ".graphql", ".asciidoc", ".makefile", ".properties"};
  // The directory part goes first, so that the dot in "v1.2/notes" is not taken for the start of
  // an extension.
  std::string_view name = path;
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return true;
  return kAllowed.contains(platform::ToLower(name.substr(dot)));
}

}  // namespace quarn::prompt
