/*
 * Turns one Grep call into a ripgrep run and the lines it prints into a tool result. RunGrep
 * drives it: parseGrepInput checks the input, grepRipgrepArgs builds the argument list, and
 * ripgrep::Run returns lines that one of three builders turns into text plus structured output, by
 * output mode. When the caller supplies a filter for hidden paths, withoutHiddenResults must run
 * between the search and the builders, because they cut the page and count what is left. The
 * builders share one paging rule, applyGrepHeadLimit, and one way back from a printed path to an
 * absolute one, grepAbsoluteResultPath.
 */
#include "tool/builtin/grep/run.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>

#include "environment/ripgrep/ripgrep.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "tool/builtin/grep/grep_internal.h"
#include "tool/builtin/workspace/glob_matcher.h"
#include "tool/builtin/workspace/suggest_path.h"
#include "tool/read_state.h"

namespace quarn::grep {

namespace {

constexpr int64_t kFallbackHeadLimit = 250;
// The complete list of accepted fields: parseGrepInput refuses a key that is not here, even if it
// has code to read it. The array size must grow with the list; a size larger than the number of
// entries would leave an empty name that counts as accepted.
constexpr std::array<std::string_view, 14> kInputKeys = {
    "pattern", "path", "glob", "output_mode", "-B",         "-A",     "-C",
    "context", "-n",   "-i",   "type",        "head_limit", "offset", "multiline"};
// Excluded by name because grepRipgrepArgs passes "--hidden", which makes ripgrep enter dot
// directories it would otherwise skip.
constexpr std::array<std::string_view, 6> kVCSDirectories = {".git", ".svn", ".hg", ".bzr", ".jj", ".sl"};

// Which strings count as numbers; compiled once.
const platform::Regex& numberText() {
  // Plain decimal notation only: "10", "-3" and "2.5" match, while "1e3", "+5" and ".5" do not, so
  // readNumber refuses them when they come as strings.
  static const platform::Regex re = platform::Regex::MustCompile(R"(^-?\d+(\.\d+)?$)");
  return re;
}

platform::Error mustBe(std::string_view key, std::string_view what) {
  return platform::Error(fmt::format("{} must be {}", key, what));
}

// An absent key leaves the target untouched, so whatever default the caller put there stands;
// readBool and readNumber follow the same rule. A present value of another type is an error.
platform::Result<void> readString(const jsonvalue::Object& in, std::string_view key, std::string& out) {
  const jsonvalue::Value* v = in.Find(key);
  if (v == nullptr) return {};
  if (!v->IsString()) return std::unexpected(mustBe(key, "a string"));
  out = std::string(v->AsString());
  return {};
}

// A boolean, or exactly the strings "true" and "false".
platform::Result<void> readBool(const jsonvalue::Object& in, std::string_view key, bool& out) {
  const jsonvalue::Value* v = in.Find(key);
  if (v == nullptr) return {};
  if (v->IsBool()) {
    out = v->AsBool();
  } else if (v->IsString() && (v->AsString() == "true" || v->AsString() == "false")) {
    out = v->AsString() == "true";
  } else {
    return std::unexpected(mustBe(key, "a boolean"));
  }
  return {};
}

std::optional<double> parseNumber(std::string_view text) {
  auto parsed = platform::ParseFloat(text);
  if (!parsed.ok()) return std::nullopt;
  return parsed.value;
}

// Integers as they are; floats, exact-number texts and numeric strings
// truncated toward zero (clamped to the 64-bit range).
platform::Result<void> readNumber(const jsonvalue::Object& in, std::string_view key, int64_t& out) {
  const jsonvalue::Value* v = in.Find(key);
  if (v == nullptr) return {};
  std::optional<double> d;
  if (v->IsSignedInt()) {
    out = v->AsInt64();
    return {};
  }
  if (v->IsUnsignedInt()) {
    uint64_t u = v->AsUint64();
    // The comparison is made in the unsigned type before the cast, so a value above the signed
    // maximum becomes that maximum instead of wrapping to a negative limit.
    out = u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                         : static_cast<int64_t>(u);
    return {};
  }
  if (v->IsNativeFloat()) {
    d = v->AsDouble();
  } else if (v->IsNumber()) {
    d = parseNumber(v->NumberText());
  } else if (v->IsString()) {
    std::string_view t = platform::TrimSpaceView(v->AsString());
    // Surrounding space is dropped first, so " 12.9 " passes the pattern and ends as 12. Text that
    // does not match leaves d empty and falls into the error below.
    if (numberText().Match(t)) d = parseNumber(t);
  }
  if (!d) return std::unexpected(mustBe(key, "a number"));
  out = platform::FloatToInt64(*d);
  return {};
}

// Adds two counts and stops at the end of the 64-bit range instead of overflowing. Addition can
// only overflow when both operands have the same sign, so the sign of b alone tells which end was
// crossed.
int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// An index of a script language's array section: negative counts from the
// end; clamped to [0, size]. Wide enough that no sum of two inputs overflows.
size_t sectionIndex(__int128 i, size_t size) {
  auto n = static_cast<__int128>(size);
  // With size 10, -3 becomes 7, -12 becomes -2 and is clamped to 0, and 15 is clamped to 10. The
  // result is a valid iterator offset even for an empty list, where it is 0.
  if (i < 0) i += n;
  return static_cast<size_t>(std::clamp<__int128>(i, 0, n));
}

// Where the path part of an output line ends; a drive prefix is skipped.
size_t grepPathSeparatorIndex(std::string_view line, bool last) {
  size_t from = 0;
  // In "C:\src\a.cpp:12:x" the colon at index 1 belongs to the drive. Starting the search at index
  // 3 finds the one at index 12, where the path ends.
  if (line.size() >= 3 && line[1] == ':' && (line[2] == '\\' || line[2] == '/')) from = 3;
  size_t i = last ? line.rfind(':') : line.find(':', from);
  // A search from the right ignores the starting point and can land on the drive colon when the
  // line has no other; that counts as no separator.
  if (i != std::string_view::npos && i < from) return std::string_view::npos;
  return i;
}

// True for whatever exists and is not a directory. stat follows links, so a link to a directory is
// not a file here, and a path that cannot be examined gives false.
bool isFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Gives the absolute path behind a printed one. An absolute path is only cleaned; if the search
// was aimed at a single file, a relative name can only mean that file, so the name itself is
// ignored; otherwise it is joined to the searched directory. The absolute case comes first because
// it needs no file system call.
std::string grepAbsoluteResultPath(const std::string& searchPath, std::string_view path) {
  if (platform::IsAbs(path)) return platform::Clean(path);
  if (isFile(searchPath)) return platform::Clean(searchPath);
  return platform::Join(searchPath, path);
}

std::string displayLine(std::string_view line, size_t sep, const std::string& searchPath,
                        const PathFunction& displayPath) {
  std::string shown = displayPath(grepAbsoluteResultPath(searchPath, line.substr(0, sep)));
  // The rest is copied from the separator on, separator included, so only the path part of the
  // line changes.
  shown.append(line.substr(sep));
  return shown;
}

std::string grepDisplayContentLine(std::string_view line, const std::string& searchPath,
                                   const PathFunction& displayPath) {
  size_t sep = grepPathSeparatorIndex(line, false);
  // Lines without a colon, such as the "--" ripgrep prints between context groups, and lines that
  // start with one have no path to rewrite and pass unchanged.
  if (sep == std::string_view::npos || sep == 0) return std::string(line);
  return displayLine(line, sep, searchPath, displayPath);
}

std::string grepDisplayCountLine(std::string_view line, const std::string& searchPath,
                                 const PathFunction& displayPath, int64_t& count) {
  count = 0;
  // The count is the last field, so the search runs from the right and a colon inside the path
  // does no harm: "a:b.txt:7" splits into "a:b.txt" and 7.
  size_t sep = line.rfind(':');
  if (sep == std::string_view::npos || sep == 0) return std::string(line);
  std::string_view rest = line.substr(sep + 1);
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  // Without digits after the colon the count stays 0, and the line adds nothing to the total.
  if (digits > 0) {
    auto parsed = platform::ParseInt(rest.substr(0, digits));
    count = parsed.value;
  }
  return displayLine(line, sep, searchPath, displayPath);
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

std::string plural(int64_t n, std::string_view one, std::string_view many) {
  return std::string(n == 1 ? one : many);
}

// Writes only the paging values that had an effect. A limit of 0 is the mark of applyGrepHeadLimit
// for "nothing was cut", so a reader of the structured output can take a missing "appliedLimit" to
// mean that the limit held nothing back.
void setPagination(jsonvalue::Object& out, int64_t appliedLimit, int64_t offset) {
  if (appliedLimit != 0) out.Set("appliedLimit", appliedLimit);
  if (offset > 0) out.Set("appliedOffset", offset);
}

tool::Result textResult(std::string text, jsonvalue::Object structured) {
  tool::Result r;
  r.Content.push_back(protocol::ResultContentBlock{.Text = std::move(text), .Type = "text"});
  r.StructuredOutput = std::move(structured);
  return r;
}

// What the three result builders need. The first three members are references to objects owned by
// RunGrep and its caller, so a Search must not outlive that call.
struct Search {
  const std::vector<std::string>& lines;
  const std::string& searchPath;
  const PathFunction& displayPath;
  int64_t offset;
  int64_t headLimit;
};

// Cuts the page first and rewrites paths afterwards, so only the lines shown cost a path lookup.
// "numLines" counts output lines of the page, context lines and group separators included. The "No
// matches found" text stands for an empty page in the text block only; the structured "content"
// stays empty.
tool::Result grepRipgrepContentResult(const Search& s) {
  Window w = applyGrepHeadLimit(s.lines, s.headLimit, s.offset);
  for (auto& line : w.Items) line = grepDisplayContentLine(line, s.searchPath, s.displayPath);
  std::string content = joinLines(w.Items);
  std::string text = w.Items.empty() ? "No matches found" : content;
  std::string note = formatGrepLimitInfo(w.AppliedLimit, s.offset);
  if (!note.empty()) text += "\n\n[Showing results with pagination = " + note + "]";
  auto out = jsonvalue::Object::New();
  out.Set("mode", kModeContent);
  out.Set("numFiles", 0);
  out.Set("filenames", jsonvalue::List::New());
  out.Set("content", content);
  out.Set("numLines", static_cast<int64_t>(w.Items.size()));
  setPagination(out, w.AppliedLimit, s.offset);
  return textResult(std::move(text), std::move(out));
}

// Sums the counts of the page, not of the whole search: lines "a.cc:3" and "b.cc:1" give "Found 4
// total occurrences across 2 files." With a limit or an offset in force, both figures describe
// only the files shown.
tool::Result grepRipgrepCountResult(const Search& s) {
  Window w = applyGrepHeadLimit(s.lines, s.headLimit, s.offset);
  int64_t total = 0;
  for (auto& line : w.Items) {
    int64_t count = 0;
    line = grepDisplayCountLine(line, s.searchPath, s.displayPath, count);
    total = saturatingAdd(total, count);
  }
  auto files = static_cast<int64_t>(w.Items.size());
  std::string summary =
      fmt::format("\n\nFound {} total {} across {} {}.", total, plural(total, "occurrence", "occurrences"),
                  files, plural(files, "file", "files"));
  std::string note = formatGrepLimitInfo(w.AppliedLimit, s.offset);
  if (!note.empty()) {
    // Takes off the final period so that the note can go before it, as in "across 2 files with
    // pagination = limit: 2."
    summary.pop_back();
    summary += " with pagination = " + note + ".";
  }
  std::string content = joinLines(w.Items);
  std::string text = (w.Items.empty() ? std::string("No matches found") : content) + summary;
  auto out = jsonvalue::Object::New();
  out.Set("mode", kModeCount);
  out.Set("numFiles", files);
  out.Set("filenames", jsonvalue::List::New());
  out.Set("content", content);
  out.Set("numMatches", total);
  setPagination(out, w.AppliedLimit, s.offset);
  return textResult(std::move(text), std::move(out));
}

// Lists the matching files, newest first. The order depends on the modification time of each file,
// so every path is resolved and examined before the page is cut; cutting first would page through
// ripgrep's own order instead.
tool::Result grepRipgrepFilesResult(const Search& s) {
  struct Entry {
    std::string displayPath;
    int64_t modificationMS;
  };
  std::vector<Entry> entries;
  entries.reserve(s.lines.size());
  for (const auto& line : s.lines) {
    std::string abs = grepAbsoluteResultPath(s.searchPath, line);
    // The time is read once per file and kept. Reading it inside the comparison could give the
    // sort contradictory answers if a file changed meanwhile.
    entries.push_back({s.displayPath(abs), tool::ModificationTimestampMillis(abs)});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // Equal times fall back to the displayed path, which keeps the order, and with it the pages,
    // the same from one call to the next while the files do not change.
    if (a.modificationMS != b.modificationMS) return a.modificationMS > b.modificationMS;
    return a.displayPath < b.displayPath;
  });
  std::vector<std::string> paths;
  paths.reserve(entries.size());
  for (auto& e : entries) paths.push_back(std::move(e.displayPath));
  Window w = applyGrepHeadLimit(paths, s.headLimit, s.offset);

  auto n = static_cast<int64_t>(w.Items.size());
  std::string text;
  if (w.Items.empty()) {
    text = "No files found";
  } else {
    text = fmt::format("Found {} {}", n, plural(n, "file", "files"));
    std::string note = formatGrepLimitInfo(w.AppliedLimit, s.offset);
    if (!note.empty()) text += " " + note;
    text += "\n" + joinLines(w.Items);
  }
  auto out = jsonvalue::Object::New();
  out.Set("mode", kModeFiles);
  out.Set("numFiles", n);
  // The page is moved away here, so its count and the text built from it have to be finished
  // before this line.
  out.Set("filenames", jsonvalue::Value::StringListOf(std::move(w.Items)));
  setPagination(out, w.AppliedLimit, s.offset);
  return textResult(std::move(text), std::move(out));
}

// ripgrep printed every path followed by a NUL ("--null"): the lines of
// hidden files go, the others get back the separator the NUL took (":" for
// a match or a count, "-" for a context line). The lines of a file list are
// the NUL-separated names.
std::vector<std::string> withoutHiddenResults(const std::vector<std::string>& lines, const std::string& searchPath,
                                              std::string_view mode,
                                              const std::function<bool(const std::string&)>& hidden) {
  // Remembers the verdict for each printed path, as one file can have many lines and each check
  // may resolve the path and call the filter. The transparent comparison lets a string_view be
  // looked up without building a string.
  std::map<std::string, bool, std::less<>> memo;
  auto isHidden = [&](std::string_view path) {
    auto it = memo.find(path);
    if (it == memo.end()) it = memo.emplace(std::string(path), hidden(grepAbsoluteResultPath(searchPath, path))).first;
    return it->second;
  };
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (mode == kModeFiles) {
      // With NUL-separated names one "line" can hold the whole list: "a", NUL, "b", NUL yields "a"
      // and "b". Setting end to the line size for a last name without a NUL also ends the loop,
      // since start then passes the size.
      for (size_t start = 0; start < line.size();) {
        size_t end = line.find('\0', start);
        if (end == std::string::npos) end = line.size();
        const std::string_view name = std::string_view(line).substr(start, end - start);
        if (!name.empty() && !isHidden(name)) out.emplace_back(name);
        start = end + 1;
      }
      continue;
    }
    const size_t nul = line.find('\0');
    // A line without a NUL carries no path to check, like the "--" between context groups, and is
    // kept as it is.
    if (nul == std::string::npos) {
      out.push_back(line);
      continue;
    }
    const std::string_view path = std::string_view(line).substr(0, nul);
    if (isHidden(path)) continue;
    const std::string_view rest = std::string_view(line).substr(nul + 1);
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // The character after the line number tells the two kinds of content line apart. For path
    // "a.cc", the rest "12-int x;" is a context line and becomes "a.cc-12-int x;", while "12:int
    // x;" becomes "a.cc:12:int x;". Counts take the colon whatever follows.
    const char sep = mode == kModeContent && digits > 0 && digits < rest.size() && rest[digits] == '-' ? '-' : ':';
    std::string joined(path);
    joined += sep;
    joined.append(rest);
    out.push_back(std::move(joined));
  }
  return out;
}

}  // namespace

// Checks the input and fills the options in a fixed order, which decides the fault reported when
// there are several: unknown fields first, then the pattern, then the rest in the order of the
// steps. It stops at the first fault.
platform::Result<GrepOptions> parseGrepInput(const jsonvalue::Object& input, int64_t defaultHeadLimit) {
  for (const auto& member : input) {
    if (std::find(kInputKeys.begin(), kInputKeys.end(), member.key) == kInputKeys.end()) {
      return platform::Fail(fmt::format("unrecognized input field {}", platform::Quote(member.key)));
    }
  }
  const jsonvalue::Value* pattern = input.Find("pattern");
  if (pattern == nullptr || pattern->IsAbsent()) return platform::Fail("missing required pattern");
  if (!pattern->IsString()) return platform::Fail("pattern must be a string");

  GrepOptions o;
  o.Pattern = std::string(pattern->AsString());
  // Set before the fields are read, so "head_limit" replaces it only when present. A default of
  // zero or less becomes 250, but an explicit 0 in the input is kept and means no limit.
  o.HeadLimit = defaultHeadLimit > 0 ? defaultHeadLimit : kFallbackHeadLimit;
  o.HasPath = input.Find("path") != nullptr;

  // The steps sit in a lambda so that each can leave early, with a fault or once the context is
  // settled, while the conversion to the outer result type happens in one place.
  auto steps = [&]() -> platform::Result<void> {
    if (auto r = readString(input, "path", o.Path); !r) return r;
    if (auto r = readString(input, "glob", o.Glob); !r) return r;
    if (auto r = readString(input, "type", o.Type); !r) return r;
    if (auto r = readString(input, "output_mode", o.OutputMode); !r) return r;
    if (o.OutputMode != kModeContent && o.OutputMode != kModeFiles && o.OutputMode != kModeCount) {
      return platform::Fail(R"(output_mode must be "content", "files_with_matches", or "count")");
    }
    if (auto r = readBool(input, "-n", o.LineNumbers); !r) return r;
    if (auto r = readBool(input, "-i", o.CaseInsensitive); !r) return r;
    if (auto r = readBool(input, "multiline", o.Multiline); !r) return r;
    if (auto r = readNumber(input, "head_limit", o.HeadLimit); !r) return r;
    if (auto r = readNumber(input, "offset", o.Offset); !r) return r;
    // "context" wins over "-C", and either one wins over "-B" and "-A", which are then not even
    // checked for their type. For example, "context" 2 together with "-B" 5 gives two lines on
    // both sides.
    for (std::string_view both : {"context", "-C"}) {
      if (input.Find(both) == nullptr) continue;
      if (auto r = readNumber(input, both, o.Before); !r) return r;
      o.After = o.Before;
      return {};
    }
    if (auto r = readNumber(input, "-B", o.Before); !r) return r;
    return readNumber(input, "-A", o.After);
  };
  if (auto r = steps(); !r) return std::unexpected(r.error());
  return o;
}

// Builds the arguments without the search path, which RunGrep hands to ripgrep::Run separately.
// The order of the globs matters, because in ripgrep a later glob overrides an earlier one that
// matches the same file: the ignore patterns follow the globs from the input, so an input glob
// cannot bring an ignored file back.
std::vector<std::string> grepRipgrepArgs(const GrepOptions& o,
                                         const std::vector<std::string>& ignorePatterns) {
  std::vector<std::string> args{"--hidden"};
  for (std::string_view dir : kVCSDirectories) {
    args.emplace_back("--glob");
    args.push_back("!" + std::string(dir));
  }
  // Keeps one very long line, as in a minified file, from filling the result: ripgrep leaves out
  // the text of lines above this length.
  args.insert(args.end(), {"--max-columns", "500"});
  // "-U" lets a match run over several lines; "--multiline-dotall" is needed as well for "." to
  // match the line break.
  if (o.Multiline) args.insert(args.end(), {"-U", "--multiline-dotall"});
  if (o.CaseInsensitive) args.emplace_back("-i");
  if (o.OutputMode == kModeCount) args.emplace_back("-c");
  if (o.OutputMode == kModeFiles) args.emplace_back("-l");
  if (o.OutputMode == kModeContent) {
    if (o.LineNumbers) args.emplace_back("-n");
    // Equal sides shrink to one "-C". Zero or negative values add no flag at all, so they mean no
    // context.
    if (o.Before == o.After && o.Before > 0) {
      args.insert(args.end(), {"-C", std::to_string(o.Before)});
    } else {
      if (o.Before > 0) args.insert(args.end(), {"-B", std::to_string(o.Before)});
      if (o.After > 0) args.insert(args.end(), {"-A", std::to_string(o.After)});
    }
  }
  // A pattern such as "-foo" would be read as a flag; after "-e" ripgrep takes the next argument
  // as the pattern whatever it starts with.
  if (o.Pattern.starts_with("-")) args.emplace_back("-e");
  args.push_back(o.Pattern);
  if (!platform::IsBlank(o.Type)) args.insert(args.end(), {"--type", o.Type});
  for (auto& g : splitGrepGlobPatterns(o.Glob)) args.insert(args.end(), {"--glob", std::move(g)});
  for (auto& g : workspace::RipgrepIgnorePatterns(ignorePatterns))
    args.insert(args.end(), {"--glob", std::move(g)});
  return args;
}

std::vector<std::string> splitGrepGlobPatterns(std::string_view glob) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < glob.size()) {
    while (i < glob.size() && platform::IsSpace(static_cast<unsigned char>(glob[i]))) ++i;
    size_t j = i;
    while (j < glob.size() && !platform::IsSpace(static_cast<unsigned char>(glob[j]))) ++j;
    std::string_view piece = glob.substr(i, j - i);
    i = j;
    if (piece.empty()) continue;
    // Inside braces a comma separates alternatives of one glob, so a piece with both braces is
    // kept whole; splitting "*.{ts,tsx}" would leave two broken globs.
    if (piece.find('{') != std::string_view::npos && piece.find('}') != std::string_view::npos) {
      out.emplace_back(piece);
      continue;
    }
    for (size_t k = 0;;) {
      size_t c = piece.find(',', k);
      std::string part =
          platform::TrimSpace(piece.substr(k, c == std::string_view::npos ? std::string_view::npos : c - k));
      // Empty parts, as between the commas of "a,,b", are dropped so that ripgrep never gets an
      // empty glob.
      if (!part.empty()) out.push_back(std::move(part));
      if (c == std::string_view::npos) break;
      k = c + 1;
    }
  }
  return out;
}

// Returns the items from offset up to offset plus limit, and the limit only if it held something
// back. Of 10 items, limit 3 and offset 4 give items 4 to 6 and an applied limit of 3, as 6 items
// were left; limit 6 gives items 4 to 9 and an applied limit of 0. A head limit of 0 takes
// everything from the offset on.
Window applyGrepHeadLimit(const std::vector<std::string>& items, int64_t headLimit, int64_t offset) {
  size_t size = items.size();
  size_t start = sectionIndex(offset, size);
  // Widened before the addition: both numbers come from the input and may lie at the ends of the
  // 64-bit range.
  size_t end = headLimit == 0 ? size : sectionIndex(static_cast<__int128>(offset) + headLimit, size);
  Window w;
  // An offset at or past the end makes the range empty, and the window then stays empty.
  if (end > start) {
    w.Items.assign(items.begin() + static_cast<ptrdiff_t>(start),
                   items.begin() + static_cast<ptrdiff_t>(end));
  }
  if (headLimit != 0 && headLimit < static_cast<__int128>(size) - offset) w.AppliedLimit = headLimit;
  return w;
}

// Gives text such as "limit: 250, offset: 10". An empty string means there is nothing to tell, and
// the result builders test for that before adding their note.
std::string formatGrepLimitInfo(int64_t appliedLimit, int64_t offset) {
  std::string out;
  if (appliedLimit != 0) out = fmt::format("limit: {}", appliedLimit);
  if (offset >= 1) {
    if (!out.empty()) out += ", ";
    out += fmt::format("offset: {}", offset);
  }
  return out;
}

platform::Result<tool::Result> RunGrep(const platform::Context& ctx, const std::string& workingDirectory,
                                       const PathFunction& resolvePath, const PathFunction& displayPath,
                                       int defaultHeadLimit, const tool::Request& request,
                                       const std::vector<Option>& options) {
  auto parsed = parseGrepInput(request.Input, defaultHeadLimit);
  if (!parsed) return tool::ErrorResult(parsed.error().message());
  const GrepOptions& o = *parsed;
  // A context that already has a cause ends the call before the file system is touched or ripgrep
  // is started.
  if (auto cause = ctx.Cause()) return tool::ErrorResult(cause->message());

  // Two forms of the same place: searchPath is the resolved path to search, named the spelling
  // from the input. An empty "path" counts as none, and both stay the working directory.
  std::string searchPath = workingDirectory, named = workingDirectory;
  if (o.HasPath && !o.Path.empty()) {
    searchPath = resolvePath(o.Path);
    named = o.Path;
  }
  // Two questions in one value: the result itself tells whether the path can be searched, and the
  // boolean inside tells a directory from a single file. Test it with care, as !isDirectory means
  // an error and !*isDirectory means a file.
  auto isDirectory = workspace::ExamineSearchPath("Path", searchPath, named, workingDirectory);
  if (!isDirectory) return tool::ErrorResult(std::move(isDirectory.error()));

  static const std::vector<std::string> kNoPatterns;
  const Option* option = options.empty() ? nullptr : &options.front();
  std::vector<std::string> args = grepRipgrepArgs(o, option ? option->ExcludePatterns : kNoPatterns);
  // Globs with a directory part are read relative to the searched directory.
  const std::string root = *isDirectory ? searchPath : platform::Dir(searchPath);
  if (option) {
    // Added last, after the globs from the input, so that these exclusions have the final word in
    // ripgrep's order of precedence.
    for (auto& g : workspace::RipgrepExcludedDirectoryGlobs(option->ExcludedDirectories, root)) {
      args.insert(args.end(), {"--glob", std::move(g)});
    }
  }
  // An empty Hidden function means no filtering; ripgrep then prints its usual separators and
  // withoutHiddenResults is skipped. The "--null" flag and that call must go together, or NUL
  // bytes would reach the result.
  const bool filtered = option && option->Hidden;
  // A single file would be printed without its path; name it, so every line
  // keeps its path and line number.
  if (!*isDirectory) args.insert(args.begin(), "-H");
  // Every result is checked before it is shown, whatever an exclusion missed:
  // a NUL after each path keeps the path readable.
  if (filtered) args.insert(args.begin(), "--null");
  auto found = ripgrep::Run(ctx, args, searchPath, root);
  if (!found) return tool::ErrorResult("grep failed: " + found.error().message());
  // Done before paging, so that hidden files neither use up the head limit nor show in the totals.
  if (filtered) found->Lines = withoutHiddenResults(found->Lines, searchPath, o.OutputMode, option->Hidden);

  Search s{found->Lines, searchPath, displayPath, o.Offset, o.HeadLimit};
  // parseGrepInput lets only three modes through, so the last branch is the file list.
  tool::Result result = o.OutputMode == kModeCount     ? grepRipgrepCountResult(s)
                        : o.OutputMode == kModeContent ? grepRipgrepContentResult(s)
                                                       : grepRipgrepFilesResult(s);
  if (found->TimedOut) {
    // The time limit cut the search: say so, or the model takes the lines
    // for every match there is.
    result.Content.front().Text +=
        fmt::format("\n\n[Search timed out after {}; results may be incomplete]", found->Timeout.String());
    result.StructuredOutput.Set("timedOut", true);
  }
  return result;
}

}  // namespace quarn::grep
