#include "tool/builtin/powershell/lexer.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>

#include "platform/path/path.h"
#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/safety/inner_commands.h"
#include "tool/builtin/powershell/judgement_internal.h"

namespace quarn::powershell {

namespace {

constexpr char kBacktick = '`';

// Offsets of the unquoted '>' bytes of one field: (field index, offset in
// the field's text).
using RedirectMarks = std::vector<std::pair<uint32_t, uint32_t>>;
// The offset of a mark that says the operator before it is followed by a
// quoted run.
constexpr uint32_t kQuotedTarget = UINT32_MAX;

enum class quoteKind { none, single, dbl };

// PowerShell's quote characters: ' and the typographic U+2018 to U+201B are
// single quotes, " and U+201C to U+201E double ones; |width| is the bytes
// the character at |i| takes.
quoteKind quoteAt(std::string_view text, size_t i, size_t& width) {
  width = 1;
  const char c = text[i];
  if (c == '\'') return quoteKind::single;
  if (c == '"') return quoteKind::dbl;
  if (static_cast<unsigned char>(c) != 0xE2 || i + 2 >= text.size() || static_cast<unsigned char>(text[i + 1]) != 0x80) {
    return quoteKind::none;
  }
  const auto third = static_cast<unsigned char>(text[i + 2]);
  if (third < 0x98 || third > 0x9E) return quoteKind::none;
  width = 3;
  return third <= 0x9B ? quoteKind::single : quoteKind::dbl;
}

// The one field scanner: fields at unquoted blanks, quotes and escaping
// backticks dropped, a doubled quote inside a quoted run kept as one
// quote. Inside single quotes a backtick is an ordinary character, as
// PowerShell reads it. False for an open quote, a dangling backtick or an
// unquoted "#", which may start a comment. |active| notes per field
// whether it holds syntax that runs something: an unquoted "(", "{" or
// "::", or a "$(" outside single quotes.
bool scanPowerShellFields(std::string_view text, std::vector<std::string>& fields, RedirectMarks* marks,
                          std::vector<bool>* active = nullptr) {
  bool escaped = false, started = false, comment = false, code = false;
  quoteKind open = quoteKind::none;
  std::string buf;
  auto endField = [&] {
    if (started) {
      fields.push_back(std::move(buf));
      if (active) active->push_back(code);
    }
    buf.clear();
    started = false;
    code = false;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    size_t width = 1;
    const quoteKind q = escaped ? quoteKind::none : quoteAt(text, i, width);
    if (escaped) {
      buf += c;
      escaped = false;
      started = true;
    } else if (c == kBacktick && open != quoteKind::single) {
      escaped = true;
      started = true;
    } else if (q != quoteKind::none && (open == quoteKind::none || open == q)) {
      started = true;
      if (open == quoteKind::none) {
        open = q;
        // A quoted run right after an operator is its target even when empty.
        if (marks && !marks->empty() && marks->back().first == fields.size() && marks->back().second + 1 == buf.size()) {
          marks->emplace_back(fields.size(), kQuotedTarget);
        }
      } else {
        size_t next = 0;
        if (i + width < text.size() && quoteAt(text, i + width, next) == q) {
          // A doubled quote inside the run stands for one.
          buf.append(text.substr(i + width, next));
          width += next;
        } else {
          open = quoteKind::none;
        }
      }
      i += width - 1;
    } else if ((c == ' ' || c == '\t') && open == quoteKind::none) {
      endField();
    } else {
      if (open == quoteKind::none) {
        if (c == '#') comment = true;
        if (c == '>' && marks) marks->emplace_back(fields.size(), buf.size());
        if (c == '(' || c == '{' || (c == ':' && i + 1 < text.size() && text[i + 1] == ':')) code = true;
      }
      if (open != quoteKind::single && c == '$' && i + 1 < text.size() && text[i + 1] == '(') code = true;
      buf += c;
      started = true;
    }
  }
  if (escaped || open != quoteKind::none || comment) {
    fields.clear();
    if (active) active->clear();
    return false;
  }
  endField();
  return true;
}

bool isRedirectStream(char c) { return (c >= '1' && c <= '6') || c == '*'; }

// "&1" to "&6" right after a redirection operator: a stream merge.
bool isStreamMerge(std::string_view rest) {
  return rest.size() == 2 && rest[0] == '&' && rest[1] >= '1' && rest[1] <= '6';
}

const std::unordered_map<std::string_view, std::string_view>& powerShellAliases() {
  static const auto* table = [] {
    // Each cmdlet and its aliases, blank-separated.
    static constexpr std::pair<std::string_view, std::string_view> kRows[] = {
        {"add-content", "ac"},
        {"clear-content", "clc"},
        {"clear-host", "clear cls"},
        {"clear-item", "cli"},
        {"copy-item", "ci copy cp cpi"},
        {"enter-pssession", "etsn"},
        {"exit-pssession", "exsn"},
        {"export-alias", "epal"},
        {"export-csv", "epcsv"},
        {"foreach-object", "% foreach"},
        {"format-list", "fl"},
        {"format-table", "ft"},
        {"format-wide", "fw"},
        {"get-childitem", "dir gci ls"},
        {"get-command", "gcm"},
        {"get-content", "cat gc type"},
        {"get-help", "help man"},
        {"get-history", "h history"},
        {"get-item", "gi"},
        {"get-itemproperty", "gp"},
        {"get-location", "gl pwd"},
        {"get-process", "gps ps"},
        {"get-pssession", "gsn"},
        {"get-service", "gsv"},
        {"get-variable", "gv"},
        {"import-module", "ipmo"},
        {"invoke-command", "icm"},
        {"invoke-expression", "iex"},
        {"invoke-item", "ii"},
        {"invoke-restmethod", "irm"},
        {"invoke-webrequest", "iwr"},
        {"measure-object", "measure"},
        {"move-item", "mi move mv"},
        {"new-item", "md mkdir ni"},
        {"new-pssession", "nsn"},
        {"out-gridview", "ogv"},
        {"out-host", "oh"},
        {"pop-location", "popd"},
        {"push-location", "pushd"},
        {"remove-item", "del erase rd ri rmdir rm"},
        {"remove-itemproperty", "rp"},
        {"remove-pssession", "rsn"},
        {"rename-item", "ren rni"},
        {"select-object", "select"},
        {"select-string", "sls"},
        {"set-item", "si"},
        {"set-itemproperty", "sp"},
        {"set-location", "chdir cd sl"},
        {"set-variable", "sv"},
        {"start-job", "sajb"},
        {"start-process", "saps start"},
        {"start-sleep", "sleep"},
        {"stop-process", "kill spps"},
        {"tee-object", "tee"},
        {"where-object", "? where"},
        {"write-output", "echo write"},
    };
    auto* m = new std::unordered_map<std::string_view, std::string_view>();
    for (const auto& [cmdlet, aliases] : kRows) {
      for (size_t start = 0; start < aliases.size();) {
        size_t end = aliases.find(' ', start);
        if (end == std::string_view::npos) end = aliases.size();
        m->emplace(aliases.substr(start, end - start), cmdlet);
        start = end + 1;
      }
    }
    return m;
  }();
  return *table;
}

// One field of a segment cut at its redirection operators: the text before
// the first operator is a word, the text after each is its target; an
// operator that ends the field takes the next field as its target.
class CommandWordsBuilder {
 public:
  explicit CommandWordsBuilder(PowerShellCommandWords& out) : out_(out) {}

  void field(std::string text, const uint32_t* given, size_t givenCount) {
    // Whether the last operator is followed by a quoted run.
    bool quotedTarget = false;
    std::vector<uint32_t> kept;
    for (size_t k = 0; k < givenCount; ++k) {
      quotedTarget = given[k] == kQuotedTarget;
      if (!quotedTarget) kept.push_back(given[k]);
    }
    const uint32_t* marks = kept.data();
    const size_t count = kept.size();
    if (count == 0) {
      piece(std::move(text));
      return;
    }
    size_t pos = 0;
    for (size_t k = 0; k < count; ++k) {
      const size_t at = marks[k];
      std::string_view before = std::string_view(text).substr(pos, at - pos);
      // A stream number that opens the field belongs to the operator.
      const bool stream = pos == 0 && before.size() == 1 && isRedirectStream(before[0]);
      if (!stream && (!before.empty() || pendingTarget_)) piece(std::string(before));
      size_t end = at + 1;
      if (k + 1 < count && marks[k + 1] == at + 1) {
        ++k;
        ++end;
      }
      pendingTarget_ = true;
      pos = end;
    }
    if (pos < text.size() || quotedTarget) piece(text.substr(pos));
  }

 private:
  void piece(std::string text) {
    if (!pendingTarget_) {
      out_.Words.push_back(std::move(text));
      return;
    }
    pendingTarget_ = false;
    // A quoted empty field is still the target ("> ''").
    if (isStreamMerge(text)) return;
    out_.Targets.push_back(std::move(text));
  }

  PowerShellCommandWords& out_;
  bool pendingTarget_ = false;
};

}  // namespace

std::string_view trimPowerShellQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

std::string removeBackticks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != kBacktick) out += c;
  }
  return out;
}

namespace {

std::string joinedFields(std::string_view first, const std::vector<std::string>& fields) {
  size_t size = first.size();
  for (size_t i = 1; i < fields.size(); ++i) size += 1 + fields[i].size();
  std::string out;
  out.reserve(size);
  out.append(first);
  for (size_t i = 1; i < fields.size(); ++i) {
    out += ' ';
    out += fields[i];
  }
  return platform::TrimSpace(out);
}

}  // namespace

PowerShellForm powerShellFormOf(std::string text) {
  PowerShellForm f;
  f.Text = std::move(text);
  f.Ascii = std::all_of(f.Text.begin(), f.Text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (f.Ascii) {
    f.Lower = f.Text;
    for (char& c : f.Lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
  }
  return f;
}

namespace {

// Cmdlets and programs that run code they are handed (a string, a block, a
// file, a type, another process), or change what later names run.
bool runsHandedCode(std::string_view canonical) {
  static constexpr std::string_view kNames[] = {
      "invoke-expression", "invoke-command", "start-process", "start-job", "start-threadjob",
      "register-scheduledjob", "register-scheduledtask", "new-scheduledtaskaction", "new-object", "add-type",
      "invoke-item", "invoke-wmimethod", "invoke-cimmethod", "register-wmievent", "register-engineevent",
      "register-objectevent", "set-alias", "new-alias", "import-module", "foreach-object", "new-pssession",
      "enter-pssession", "pwsh", "powershell", "cmd", "wsl", "sal", "nal", "invoke-history", "ihy", "r"};
  for (std::string_view n : kNames) {
    if (n == canonical) return true;
  }
  return false;
}

// A command name PowerShell looks up as the cmdlet, function, alias or
// program it spells: letters, digits, "_" and the hyphen-minus (or an alias
// "%" or "?"), with ".exe" at most. A path runs the file there, a script
// name its script, a module-qualified name a command of that module, and a
// name with another dash or letter a command no rule names.
bool plainCommandName(std::string_view name) {
  if (name == "%" || name == "?") return true;
  if (name.size() > 4 && platform::EqualFold(name.substr(name.size() - 4), ".exe")) name.remove_suffix(4);
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// A redirection target that names the file it writes as written.
bool plainRedirectionTarget(std::string_view target) {
  if (IsPowerShellNullDevice(target)) return true;
  if (platform::IsBlank(target)) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_./\\:~+,=- ").find(c) != std::string_view::npos;
  });
}

bool segmentRunsUnreadableCode(std::string_view text, const std::vector<std::string>& fields,
                               const std::vector<bool>& active, const std::string& canonical) {
  if (std::find(active.begin(), active.end(), true) != active.end()) return true;
  // The command named by a variable or an expandable string.
  std::string_view word = fields[0];
  if (word == "&" || word == ".") word = fields.size() > 1 ? std::string_view(fields[1]) : std::string_view();
  if (word.starts_with('&') || (word.starts_with('.') && fields[0] != word)) word.remove_prefix(1);
  if (word.find('$') != std::string_view::npos || word.starts_with('[')) return true;
  if (!plainCommandName(word)) return true;
  if (text.find('>') != std::string_view::npos) {
    const PowerShellCommandWords words = SplitPowerShellCommandWords(text);
    if (!words.OK) return true;
    for (const std::string& target : words.Targets) {
      if (!plainRedirectionTarget(target)) return true;
    }
  }
  std::string name = canonical;
  if ((fields[0] == "&" || fields[0] == ".") && fields.size() > 1) name = CanonicalPowerShellCommand(fields[1]);
  if (runsHandedCode(name)) return true;
  // A function or alias made through its drive renames what later runs.
  if (name == "new-item" || name == "set-item") {
    for (const std::string& f : fields) {
      const std::string lower = platform::ToLower(f);
      if (lower.find("function:") != std::string::npos || lower.find("alias:") != std::string::npos) return true;
    }
  }
  // A program that runs another (a shell's -c, an interpreter's code).
  std::vector<std::string> words(fields.begin() + (name == canonical ? 0 : 1), fields.end());
  if (words.empty()) return false;
  words[0] = name;
  return !bash::innerCommandTexts(words).empty();
}

}  // namespace

std::shared_ptr<const PowerShellCommand> readPowerShellCommand(std::string_view command) {
  thread_local std::shared_ptr<const PowerShellCommand> last;
  const std::string_view trimmed = platform::TrimSpaceView(command);
  if (last && last->Whole.Text == trimmed) return last;
  auto read = std::make_shared<PowerShellCommand>();
  read->Whole = powerShellFormOf(std::string(trimmed));
  for (std::string_view text : SplitPowerShellSegments(read->Whole.Text)) {
    PowerShellSegment seg{text, {}, {}, {}, {}, {}, false};
    std::vector<bool> active;
    seg.Fields.OK = scanPowerShellFields(text, seg.Fields.Fields, nullptr, &active);
    if (seg.readable()) {
      const std::string& first = seg.Fields.Fields[0];
      seg.Canonical = CanonicalPowerShellCommand(first);
      seg.Dynamic = segmentRunsUnreadableCode(text, seg.Fields.Fields, active, seg.Canonical);
      seg.Written = powerShellFormOf(std::string(text));
      if (seg.Canonical != first) seg.CanonicalForm = powerShellFormOf(joinedFields(seg.Canonical, seg.Fields.Fields));
      seg.RawForm = powerShellFormOf(joinedFields(first, seg.Fields.Fields));
    }
    read->Segments.push_back(std::move(seg));
  }
  last = std::move(read);
  return last;
}

std::vector<std::string_view> SplitPowerShellSegments(std::string_view text) {
  std::vector<std::string_view> out;
  bool escaped = false, single = false, dbl = false, afterRedirect = false;
  size_t start = 0;
  auto cut = [&](size_t end, size_t next) {
    std::string_view piece = platform::TrimSpaceView(text.substr(start, end - start));
    if (!piece.empty()) out.push_back(piece);
    start = next;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    bool redirect = false;
    size_t width = 1;
    const quoteKind q = escaped ? quoteKind::none : quoteAt(text, i, width);
    if (escaped) {
      escaped = false;
    } else if (c == kBacktick && !single) {
      escaped = true;
    } else if (q == quoteKind::single && !dbl) {
      single = !single;
      i += width - 1;
    } else if (q == quoteKind::dbl && !single) {
      dbl = !dbl;
      i += width - 1;
    } else if (!single && !dbl) {
      if (c == '\n' || c == '\r' || c == ';' || c == '|') {
        cut(i, i + 1);
      } else if (c == '&') {
        if (i + 1 < text.size() && text[i + 1] == '&') {
          cut(i, i + 2);
          ++i;
        } else if (!afterRedirect && !platform::IsBlank(text.substr(start, i - start))) {
          // Not the call operator that opens a segment: a background job
          // runs what precedes it and the text goes on with another command.
          cut(i, i + 1);
        }
      } else if (c == '>') {
        redirect = true;
      }
    }
    afterRedirect = redirect;
  }
  cut(text.size(), text.size());
  return out;
}

PowerShellFields SplitPowerShellFields(std::string_view text) {
  PowerShellFields out;
  out.OK = scanPowerShellFields(text, out.Fields, nullptr);
  return out;
}

PowerShellCommandWords SplitPowerShellCommandWords(std::string_view segment) {
  PowerShellCommandWords out;
  std::vector<std::string> fields;
  RedirectMarks marks;
  if (!scanPowerShellFields(segment, fields, &marks)) return out;
  out.OK = true;
  if (marks.empty()) {
    out.Words = std::move(fields);
    return out;
  }
  CommandWordsBuilder builder(out);
  std::vector<uint32_t> offsets;
  size_t m = 0;
  for (size_t f = 0; f < fields.size(); ++f) {
    offsets.clear();
    for (; m < marks.size() && marks[m].first == f; ++m) offsets.push_back(marks[m].second);
    builder.field(std::move(fields[f]), offsets.data(), offsets.size());
  }
  return out;
}

std::string CanonicalPowerShellCommand(std::string_view word) {
  std::string_view w = trimPowerShellQuotes(word);
  if (!w.empty() && (w.front() == '&' || w.front() == '.')) {
    w = trimPowerShellQuotes(platform::TrimSpaceView(w.substr(1)));
  }
  if (size_t slash = w.rfind('\\'); slash != std::string_view::npos) w = w.substr(slash + 1);
  std::string lower = platform::ToLower(w);
  std::string base = platform::Base(lower);
  std::string name = base == "." || base == "/" ? std::move(lower) : std::move(base);
  if (name.size() >= 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  const auto& aliases = powerShellAliases();
  if (auto it = aliases.find(name); it != aliases.end()) return std::string(it->second);
  return name;
}

std::vector<std::string> PowerShellLastCommandFields(std::string_view command) {
  const auto segments = SplitPowerShellSegments(command);
  if (segments.empty()) return {};
  PowerShellFields f = SplitPowerShellFields(segments.back());
  return f.OK ? std::move(f.Fields) : std::vector<std::string>();
}

namespace {

// The index of the field that names what |fields| run: the second when a
// lone call operator stands first.
size_t commandFieldIndex(const std::vector<std::string>& fields) {
  return fields.size() >= 2 && (fields[0] == "&" || fields[0] == ".") ? 1 : 0;
}

bool gitOptionTakesValue(std::string_view option) {
  return option == "-C" || option == "-c" || option == "--git-dir" || option == "--work-tree" ||
         option == "--namespace" || option == "--config-env";
}

}  // namespace

std::string PowerShellExternalBaseCommand(std::string_view command) {
  const auto fields = PowerShellLastCommandFields(command);
  if (fields.empty()) return "";
  return CanonicalPowerShellCommand(fields[commandFieldIndex(fields)]);
}

std::string PowerShellGitSubcommand(std::string_view command) {
  const auto fields = PowerShellLastCommandFields(command);
  if (fields.empty()) return "";
  const size_t git = commandFieldIndex(fields);
  if (CanonicalPowerShellCommand(fields[git]) != "git") return "";
  bool skipNext = false;
  for (size_t i = git + 1; i < fields.size(); ++i) {
    if (skipNext) {
      skipNext = false;
      continue;
    }
    std::string_view f = platform::TrimSpaceView(fields[i]);
    if (f.empty()) continue;
    if (f.front() == '-') {
      skipNext = gitOptionTakesValue(f);
      continue;
    }
    if (f.size() >= 4 && f.ends_with(".exe")) f.remove_suffix(4);
    return platform::ToLower(f);
  }
  return "";
}

bool IsPowerShellRedirectionOperator(std::string_view field) {
  std::string_view f = platform::TrimSpaceView(field);
  if (!f.empty() && isRedirectStream(f.front())) f.remove_prefix(1);
  return f == ">" || f == ">>";
}

std::vector<std::string> PowerShellOutputRedirectionTargets(std::string_view command) {
  std::vector<std::string> out;
  // The segments of the command's read, which the read-only judgement reads
  // next (and the decision about the same text may have made already).
  const auto read = readPowerShellCommand(command);
  for (const PowerShellSegment& segment : read->Segments) {
    if (segment.Text.find('>') == std::string_view::npos) continue;
    PowerShellCommandWords words = SplitPowerShellCommandWords(segment.Text);
    for (std::string& t : words.Targets) out.push_back(std::move(t));
  }
  return out;
}

bool HasPowerShellOutputRedirection(std::string_view command) {
  if (!PowerShellOutputRedirectionTargets(command).empty()) return true;
  static const auto outputCmdlet =
      platform::Regex::MustCompile(R"((?i)\b(?:out-file|set-content|add-content|export-csv|tee-object)\b)");
  return outputCmdlet.Match(command);
}

bool IsPowerShellNullDevice(std::string_view path) {
  std::string p = platform::ToLower(trimPowerShellQuotes(path));
  return p == "$null" || p == "null" || p == "nul" || p == "/dev/null";
}

bool IsPowerShellDashLike(char32_t c) { return c == '-' || c == '/' || (c >= 0x2013 && c <= 0x2015); }

bool IsPowerShellParameterPrefix(char32_t first, std::string_view field) {
  if (first == '-' || (first >= 0x2013 && first <= 0x2015)) return true;
  if (first != '/') return false;
  std::string_view rest = field.substr(1);
  if (rest.empty() || rest.find('/') != std::string_view::npos || rest.find(':') == std::string_view::npos) {
    return false;
  }
  const char c = rest.front();
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::optional<PowerShellParameter> ParsePowerShellParameterToken(std::string_view field) {
  std::string_view f = platform::TrimSpaceView(field);
  if (f.empty()) return std::nullopt;
  size_t width = 0;
  const char32_t first = platform::DecodeRune(f, 0, &width);
  if (!IsPowerShellParameterPrefix(first, f)) return std::nullopt;
  std::string rest = removeBackticks(f.substr(width));
  if (rest.empty()) return std::nullopt;
  PowerShellParameter p;
  if (size_t colon = rest.find(':'); colon != std::string::npos) {
    p.Name = "-" + platform::ToLower(std::string_view(rest).substr(0, colon));
    p.Value = rest.substr(colon + 1);
    p.HasValue = true;
  } else {
    p.Name = "-" + platform::ToLower(rest);
  }
  return p;
}

}  // namespace quarn::powershell
