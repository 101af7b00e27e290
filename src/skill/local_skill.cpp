// Reading a SKILL.md into a LocalSkill, the record's wire map and the
// rendering of its prompt.

#include "skill/local_skill.h"

#include "platform/file/descriptor.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "skill/internal.h"
#include "protocol/jsonvalue/clone.h"
#include "skill/arguments.h"
#include "skill/frontmatter_internal.h"

namespace quarn::skill {

namespace {

// A skill file is read whole; one larger than this is no prompt.
constexpr size_t kMaxSkillFileBytes = 8 << 20;
constexpr size_t kMaxDescriptionRunes = 100;

constexpr std::string_view kBaseDirectoryPrefix = "Base directory for this skill: ";
constexpr std::string_view kSkillDirPlaceholders[] = {"${QUARN_SKILL_DIR}", "${ZADIVO_SKILL_DIR}"};
constexpr std::string_view kSessionIDPlaceholders[] = {"${QUARN_SESSION_ID}", "${ZADIVO_SESSION_ID}"};

// Group 1 is the text between the two dash lines. It is matched lazily so that a later "---" rule
// in the body stays in the body. Only "\n" ends a line here, so the caller must convert "\r\n"
// first. The final newline is optional, which lets a file end right at the closing dashes.
const platform::Regex& frontMatterPattern() {
  static const platform::Regex re = platform::Regex::MustCompile(R"((?s)^---[ \t]*\n(.*?)---[ \t]*\n?)");
  return re;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // An empty search text would be found at every position, and with an empty replacement the loop
  // would never advance.
  if (from.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Moves past the inserted text, so a replacement that itself contains the searched text is not
    // replaced again.
    pos += to.size();
  }
  return text;
}


// The hook rule: events to matchers that carry at least one hook command.
SkillHooks readHooks(const FrontMatter& fm) {
  SkillHooks out;
  const jsonvalue::Value* v = fm.find("hooks");
  if (v == nullptr || !v->IsObject()) return out;
  for (const auto& member : v->AsObject()) {
    std::string event = platform::TrimSpace(member.key);
    if (event.empty() || !member.value.IsList()) continue;
    std::vector<SkillHookMatcher> matchers;
    for (const jsonvalue::Value& item : member.value.Items()) {
      if (!item.IsObject()) continue;
      jsonvalue::Object m = item.AsObject();
      SkillHookMatcher matcher;
      if (auto text = scalarText(m.Get("matcher"))) {
        // A boolean or number written as a matcher is taken as its text. A missing one leaves
        // Matcher empty, and the entry is still kept if it has hooks.
        matcher.Matcher = m.Get("matcher").IsString() ? platform::TrimSpace(*text) : *text;
      }
      const jsonvalue::Value& hooks = m.Get("hooks");
      if (!hooks.IsList()) continue;
      for (const jsonvalue::Value& h : hooks.Items()) {
        if (h.IsObject() && !h.AsObject().empty()) matcher.Hooks.push_back(jsonvalue::CloneMap(h.AsObject()));
      }
      if (!matcher.Hooks.empty()) matchers.push_back(std::move(matcher));
    }
    if (!matchers.empty()) out[event] = std::move(matchers);
  }
  return out;
}

bool equalsTrueFold(std::string_view text) { return platform::EqualFold(platform::TrimSpaceView(text), "true"); }

jsonvalue::Value stringList(const std::vector<std::string>& items) {
  jsonvalue::List list = jsonvalue::List::New(items.size());
  for (const auto& s : items) list.Append(s);
  return jsonvalue::Value(std::move(list));
}

}  // namespace

bool LocalSkill::RequiresPermission() const { return !AllowedTools.empty() || !Hooks.empty(); }

bool GrantsAllowedTools(const LocalSkill& skill) {
  std::string source = platform::TrimSpace(skill.Source);
  return source != "project" && source != "mcp" && platform::TrimSpace(skill.LoadedFrom) != "mcp";
}

// Separators split only outside parentheses, so "Read, Bash(git add *) Edit" gives "Read",
// "Bash(git add *)" and "Edit". A stray ")" at depth 0 is an ordinary character, while a "(" that
// is never closed draws the rest of the text into one token.
std::vector<std::string> splitToolList(std::string_view text) {
  std::vector<std::string> out;
  std::string token;
  int depth = 0;
  auto flush = [&] {
    std::string t = platform::TrimSpace(token);
    if (!t.empty()) out.push_back(std::move(t));
    token.clear();
  };
  for (char c : text) {
    if (c == '(') ++depth;
    if (c == ')' && depth > 0) --depth;
    bool separator = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',';
    if (separator && depth == 0) {
      // In "a, b" both the comma and the space flush. The second finds an empty token, which flush
      // drops.
      flush();
      continue;
    }
    token += c;
  }
  flush();
  return out;
}

namespace {

// Removes whole runs of either quote character from both ends without asking that they pair up.
std::string stripQuotes(std::string_view s) {
  s = platform::TrimSpaceView(s);
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return std::string(s);
}

// Groups multiply out; the bound keeps a crafted pattern from growing
// without end.
constexpr size_t kMaxExpandedPatterns = 1024;

// Expands the first group and leaves the groups after it to the recursion. "src/{a,b}/{c,d}" first
// becomes "src/a/{c,d}" and "src/b/{c,d}", then src/a/c, src/a/d, src/b/c and src/b/d.
void braceExpand(const std::string& piece, std::vector<std::string>& out) {
  if (out.size() >= kMaxExpandedPatterns) return;
  std::string p = platform::TrimSpace(piece);
  size_t open = p.find('{');
  size_t close = open == std::string::npos ? std::string::npos : p.find('}', open);
  // Without a complete group the text is a plain pattern, so a lone "{" stays as written.
  if (close == std::string::npos) {
    if (!platform::IsBlank(p)) out.push_back(p);
    return;
  }
  std::string before = p.substr(0, open);
  std::string after = p.substr(close + 1);
  std::string_view inner = std::string_view(p).substr(open + 1, close - open - 1);
  std::vector<std::string> expanded;
  size_t start = 0;
  while (true) {
    size_t comma = inner.find(',', start);
    // An empty alternative counts: "x{,.bak}" gives "x" and "x.bak".
    std::string alt = platform::TrimSpace(inner.substr(start, comma == std::string_view::npos ? inner.npos : comma - start));
    braceExpand(before + alt + after, expanded);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Happens when each alternative comes out blank, as for "{}". The group is then kept literally.
  if (expanded.empty()) {
    out.push_back(p);
    return;
  }
  for (auto& e : expanded) out.push_back(std::move(e));
}

}  // namespace

std::vector<std::string> expandPathPatterns(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& value : values) {
    std::vector<std::string> pieces;
    std::string current;
    int depth = 0;
    for (char c : value) {
      if (c == '{') ++depth;
      if (c == '}' && depth > 0) --depth;
      if (c == ',' && depth == 0) {
        pieces.push_back(std::move(current));
        // A moved-from string has no guaranteed content, so it is emptied before the next piece.
        current.clear();
        continue;
      }
      current += c;
    }
    pieces.push_back(std::move(current));
    for (const std::string& raw : pieces) {
      std::string piece = stripQuotes(raw);
      if (piece.empty()) continue;
      std::vector<std::string> expanded;
      braceExpand(piece, expanded);
      for (std::string& pattern : expanded) {
        pattern = platform::TrimSpace(pattern);
        if (pattern.ends_with("/**")) pattern.resize(pattern.size() - 3);
        // A pattern for everything sets no condition. If no other pattern remains the list is
        // empty, and the skill is then not path-conditional.
        if (pattern.empty() || pattern == "**") continue;
        out.push_back(std::move(pattern));
      }
    }
  }
  return out;
}

std::string descriptionFromBody(std::string_view body) {
  size_t start = 0;
  // The start may equal the size, for an empty body or after a final newline. That yields an empty
  // last line and ends the loop.
  while (start <= body.size()) {
    size_t end = body.find('\n', start);
    std::string_view line = body.substr(start, end == std::string_view::npos ? body.npos : end - start);
    if (!platform::IsBlank(line)) {
      std::string_view t = platform::TrimSpaceView(line);
      while (t.starts_with('#')) t.remove_prefix(1);
      std::string text = platform::TrimSpace(t);
      if (platform::RuneCount(text) <= kMaxDescriptionRunes) return text;
      // 97 code points and three dots make exactly 100.
      return firstRunes(text, kMaxDescriptionRunes - 3) + "...";
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return "Skill";
}

LocalSkill parseLocalSkill(std::string_view raw, std::string_view path, std::string_view entryName) {
  // The front matter pattern knows only "\n", and the stored body gets the same line endings.
  std::string text = replaceAll(std::string(raw), "\r\n", "\n");
  FrontMatter fm;
  std::string body = text;
  if (auto m = frontMatterPattern().FindStringSubmatchIndex(text); !m.empty()) {
    // m[2] and m[3] bound the text between the dash lines, and m[1] is the end of the whole match,
    // where the body begins. Without a match the whole text is the body and every key reads as
    // absent.
    fm = decodeFrontMatter(std::string_view(text).substr(m[2], m[3] - m[2]));
    body = text.substr(m[1]);
  }

  LocalSkill s;
  // The invocation name comes from the directory entry. The "name" key sets only the display name.
  s.Name = platform::TrimSpace(entryName);
  s.Path = std::string(path);
  s.BaseDir = platform::Dir(path);
  s.Content = std::move(body);
  s.DisplayName = fm.first("name");
  s.Description = fm.first("description");
  if (s.Description.empty()) s.Description = descriptionFromBody(s.Content);
  s.WhenToUse = fm.first("when_to_use");
  if (s.WhenToUse.empty()) s.WhenToUse = fm.first("when-to-use");
  // Each list element is split again, so one element may name several tools.
  for (const std::string& element : fm.list("allowed-tools")) {
    for (std::string& tool : splitToolList(element)) s.AllowedTools.push_back(std::move(tool));
  }
  s.ArgumentHint = fm.first("argument-hint");
  s.ArgumentNames = parseArgumentNames(fm.list("arguments"));
  // Other values leave Context empty, which means inline.
  if (fm.first("context") == "fork") s.Context = "fork";
  s.Agent = fm.first("agent");
  // "inherit" is stored like a missing key, as an empty model.
  if (std::string model = fm.first("model"); model != "inherit") s.Model = std::move(model);
  s.Effort = fm.first("effort");
  s.Paths = expandPathPatterns(fm.list("paths"));
  if (std::string shell = platform::ToLower(fm.first("shell")); shell == "bash" || shell == "powershell") {
    s.Shell = std::move(shell);
  }
  // Only a missing key defaults to true. A key present without a value reads as empty text and so
  // makes the skill not user-invocable.
  s.UserInvocable = !fm.has("user-invocable") || equalsTrueFold(fm.first("user-invocable"));
  s.DisableModelInvocation = equalsTrueFold(fm.first("disable-model-invocation"));
  s.Version = fm.first("version");
  s.Hooks = readHooks(fm);
  // Source and LoadedFrom are still empty here, since the text does not tell which root it came
  // from. GrantsAllowedTools reads both, so they must be set before it is asked.
  return s;
}

void reportRefusedSkill(std::string_view why) {
  platform::WriteStderrOnce("qrn: skills: skipped: " + std::string(why) + "\n");
}

std::optional<LocalSkill> readLocalSkill(std::string_view path, std::string_view entryName) {
  // A repository may place a pipe or a device here: only a regular file of
  // a bounded size is read.
  auto text = platform::ReadRegularFile(path, kMaxSkillFileBytes);
  if (!text) {
    // Only a file refused for what it is gets reported. Other read errors, such as a missing file,
    // skip the skill silently.
    if (platform::RefusalOf(text.error())) reportRefusedSkill(text.error().message());
    return std::nullopt;
  }
  return parseLocalSkill(*text, path, entryName);
}

// The first five keys are present even when empty. The other texts and lists appear only when they
// hold something.
jsonvalue::Object LocalSkill::ToMap(bool withContent) const {
  jsonvalue::Object m = jsonvalue::Object::New();
  m.Set("name", Name);
  m.Set("description", Description);
  m.Set("loadedFrom", LoadedFrom);
  m.Set("path", Path);
  m.Set("source", Source);
  auto optional = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) m.Set(key, value);
  };
  optional("whenToUse", WhenToUse);
  optional("displayName", DisplayName);
  optional("argumentHint", ArgumentHint);
  optional("context", Context);
  optional("agent", Agent);
  optional("effort", Effort);
  optional("shell", Shell);
  optional("model", Model);
  optional("version", Version);
  if (!ArgumentNames.empty()) m.Set("argumentNames", stringList(ArgumentNames));
  if (!Paths.empty()) m.Set("paths", stringList(Paths));
  if (!AllowedTools.empty()) m.Set("allowedTools", stringList(AllowedTools));
  if (!Hooks.empty()) {
    jsonvalue::Object hooks = jsonvalue::Object::New();
    for (const auto& [event, matchers] : Hooks) {
      jsonvalue::List list = jsonvalue::List::New();
      for (const auto& matcher : matchers) {
        jsonvalue::List commands = jsonvalue::List::New();
        for (const auto& h : matcher.Hooks) commands.Append(jsonvalue::CloneMap(h));
        list.Append(jsonvalue::Object{{"matcher", matcher.Matcher}, {"hooks", std::move(commands)}});
      }
      hooks.Set(event, std::move(list));
    }
    m.Set("hooks", std::move(hooks));
  }
  // The two flags are written only when they differ from the usual case, so a reader must take a
  // missing "disableModelInvocation" as false and a missing "userInvocable" as true.
  if (DisableModelInvocation) m.Set("disableModelInvocation", true);
  if (!UserInvocable) m.Set("userInvocable", false);
  if (withContent) m.Set("content", Content);
  return m;
}

std::string LocalSkill::RenderTemplate(std::string_view sessionID) const {
  std::string text = Content;
  // Built-in and MCP prompt skills have no directory, so they get no first line and their
  // directory placeholders stay as written.
  if (!BaseDir.empty()) {
    text = std::string(kBaseDirectoryPrefix) + BaseDir + "\n\n" + Content;
    for (std::string_view p : kSkillDirPlaceholders) text = replaceAll(std::move(text), p, BaseDir);
  }
  for (std::string_view p : kSessionIDPlaceholders) text = replaceAll(std::move(text), p, sessionID);
  return text;
}

std::string LocalSkill::RenderContent(std::string_view args, std::string_view sessionID) const {
  // Arguments are filled in last, so a directory or session placeholder typed by the caller is not
  // replaced by RenderTemplate.
  return substituteArguments(RenderTemplate(sessionID), args, ArgumentNames);
}

}  // namespace quarn::skill
