// The workspace check of PowerShell local auto-allow: every path a command
// names must lie inside the working directory, and shapes whose paths
// cannot be followed statically need approval.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "config/config.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/shellenv/shellenv.h"
#include "tool/builtin/powershell/judgement.h"
#include "tool/builtin/powershell/judgement_internal.h"

namespace quarn::powershell {

namespace {

using nameList = std::vector<std::string_view>;

// The parameters of one cmdlet, by what their values are.
struct pathConfig {
  nameList pathParams;
  nameList leafOnlyPathParams;
  nameList switchParams;
  nameList valueParams;
  size_t positionalSkip = 0;
};

const std::unordered_map<std::string_view, pathConfig>& pathConfigs() {
  static const auto* table = [] {
    const nameList d = {"-path", "-literalpath", "-pspath", "-lp"};
    auto with = [&d](nameList extra) {
      nameList out = d;
      out.insert(out.end(), extra.begin(), extra.end());
      return out;
    };
    const nameList webSwitches = {"-allowinsecureredirect", "-allowunencryptedauthentication", "-disablekeepalive",
                                  "-nobodyprogress", "-passthru", "-preservefileauthorizationmetadata", "-resume",
                                  "-skipcertificatecheck", "-skipheadervalidation", "-skiphttperrorcheck",
                                  "-usebasicparsing", "-usedefaultcredentials"};
    const nameList webValues = {"-uri", "-method", "-body", "-contenttype", "-headers", "-maximumredirection",
                                "-maximumretrycount", "-proxy", "-proxycredential", "-retryintervalsec",
                                "-sessionvariable", "-timeoutsec", "-token", "-transferencoding", "-useragent",
                                "-websession", "-credential", "-authentication", "-certificate",
                                "-certificatethumbprint", "-form", "-httpversion"};
    pathConfig restMethod{{"-outfile", "-infile"}, {}, webSwitches, webValues, 1};
    restMethod.switchParams.push_back("-followrellink");
    for (std::string_view v : {"-maximumfollowrellink", "-responseheadersvariable", "-statuscodevariable"}) {
      restMethod.valueParams.push_back(v);
    }
    const nameList outputPaths = {"-filepath", "-path", "-literalpath", "-pspath", "-lp"};
    auto* m = new std::unordered_map<std::string_view, pathConfig>{
        {"add-content",
         {d, {}, {"-passthru", "-force", "-whatif", "-confirm", "-usetransaction", "-nonewline", "-asbytestream"},
          {"-value", "-filter", "-include", "-exclude", "-credential", "-encoding", "-stream"}}},
        {"clear-content",
         {d, {}, {"-force", "-whatif", "-confirm", "-usetransaction"},
          {"-filter", "-include", "-exclude", "-credential", "-stream"}}},
        {"clear-item",
         {d, {}, {"-force", "-whatif", "-confirm", "-usetransaction"}, {"-filter", "-include", "-exclude", "-credential"}}},
        {"compress-archive",
         {with({"-destinationpath"}), {}, {"-force", "-update", "-passthru", "-whatif", "-confirm"}, {"-compressionlevel"}}},
        {"convert-path", {d, {}, {"-usetransaction"}, {}}},
        {"copy-item",
         {with({"-destination"}), {},
          {"-container", "-force", "-passthru", "-recurse", "-whatif", "-confirm", "-usetransaction"},
          {"-filter", "-include", "-exclude", "-credential", "-fromsession", "-tosession"}}},
        {"expand-archive", {with({"-destinationpath"}), {}, {"-force", "-passthru", "-whatif", "-confirm"}, {}}},
        {"export-alias",
         {d, {}, {"-append", "-force", "-noclobber", "-passthru", "-whatif", "-confirm"},
          {"-name", "-description", "-scope", "-as"}}},
        {"export-clixml",
         {d, {}, {"-force", "-noclobber", "-whatif", "-confirm"}, {"-inputobject", "-depth", "-encoding"}}},
        {"export-csv",
         {d, {},
          {"-append", "-force", "-noclobber", "-notypeinformation", "-includetypeinformation", "-useculture",
           "-noheader", "-whatif", "-confirm"},
          {"-inputobject", "-delimiter", "-encoding", "-quotefields", "-usequotes"}}},
        {"format-hex", {d, {}, {"-raw"}, {"-inputobject", "-encoding", "-count", "-offset"}}},
        {"get-acl",
         {d, {}, {"-audit", "-allcentralaccesspolicies", "-usetransaction"},
          {"-inputobject", "-filter", "-include", "-exclude"}}},
        {"get-childitem",
         {d, {},
          {"-recurse", "-force", "-name", "-usetransaction", "-followsymlink", "-directory", "-file", "-hidden",
           "-readonly", "-system"},
          {"-filter", "-include", "-exclude", "-depth", "-attributes", "-credential"}}},
        {"get-content",
         {d, {}, {"-force", "-usetransaction", "-wait", "-raw", "-asbytestream"},
          {"-readcount", "-totalcount", "-tail", "-first", "-head", "-last", "-filter", "-include", "-exclude",
           "-credential", "-delimiter", "-encoding", "-stream"}}},
        {"get-filehash", {d, {}, {}, {"-algorithm", "-inputstream"}}},
        {"get-item",
         {d, {}, {"-force", "-usetransaction"}, {"-filter", "-include", "-exclude", "-credential", "-stream"}}},
        {"get-itemproperty",
         {d, {}, {"-usetransaction"}, {"-name", "-filter", "-include", "-exclude", "-credential"}}},
        {"get-itempropertyvalue",
         {d, {}, {"-usetransaction"}, {"-name", "-filter", "-include", "-exclude", "-credential"}}},
        {"get-winevent",
         {{"-path"}, {}, {"-force", "-oldest"},
          {"-listlog", "-logname", "-listprovider", "-providername", "-maxevents", "-computername", "-credential",
           "-filterxpath", "-filterxml", "-filterhashtable"}}},
        {"invoke-restmethod", restMethod},
        {"invoke-webrequest", {{"-outfile", "-infile"}, {}, webSwitches, webValues, 1}},
        {"move-item",
         {with({"-destination"}), {}, {"-force", "-passthru", "-whatif", "-confirm", "-usetransaction"},
          {"-filter", "-include", "-exclude", "-credential"}}},
        {"new-item",
         {d, {"-name"}, {"-force", "-whatif", "-confirm", "-usetransaction"},
          {"-itemtype", "-value", "-credential", "-type"}}},
        {"new-itemproperty",
         {d, {}, {"-force", "-whatif", "-confirm", "-usetransaction"},
          {"-name", "-value", "-propertytype", "-type", "-filter", "-include", "-exclude", "-credential"}}},
        {"out-file",
         {outputPaths, {}, {"-append", "-force", "-noclobber", "-nonewline", "-whatif", "-confirm"},
          {"-inputobject", "-encoding", "-width"}}},
        {"pop-location", {{}, {}, {"-passthru", "-usetransaction"}, {"-stackname"}}},
        {"push-location", {d, {}, {"-passthru", "-usetransaction"}, {"-stackname"}}},
        {"remove-item",
         {d, {}, {"-recurse", "-force", "-whatif", "-confirm", "-usetransaction"},
          {"-filter", "-include", "-exclude", "-credential", "-stream"}}},
        {"remove-itemproperty",
         {d, {}, {"-force", "-whatif", "-confirm", "-usetransaction"},
          {"-name", "-filter", "-include", "-exclude", "-credential"}}},
        {"rename-item",
         {d, {}, {"-force", "-passthru", "-whatif", "-confirm", "-usetransaction"},
          {"-newname", "-credential", "-filter", "-include", "-exclude"}}},
        {"resolve-path", {d, {}, {"-relative", "-usetransaction", "-force"}, {"-credential", "-relativebasepath"}}},
        {"select-string",
         {d, {}, {"-simplematch", "-casesensitive", "-quiet", "-list", "-notmatch", "-allmatches", "-noemphasis", "-raw"},
          {"-inputobject", "-pattern", "-include", "-exclude", "-encoding", "-context", "-culture"}}},
        {"select-xml", {d, {}, {}, {"-xml", "-content", "-xpath", "-namespace"}}},
        {"set-content",
         {d, {}, {"-passthru", "-force", "-whatif", "-confirm", "-usetransaction", "-nonewline", "-asbytestream"},
          {"-value", "-filter", "-include", "-exclude", "-credential", "-encoding", "-stream"}}},
        {"set-item",
         {d, {}, {"-force", "-passthru", "-whatif", "-confirm", "-usetransaction"},
          {"-value", "-credential", "-filter", "-include", "-exclude"}}},
        {"set-itemproperty",
         {d, {}, {"-passthru", "-force", "-whatif", "-confirm", "-usetransaction"},
          {"-name", "-value", "-type", "-filter", "-include", "-exclude", "-credential", "-inputobject"}}},
        {"set-location", {d, {}, {"-passthru", "-usetransaction"}, {"-stackname"}}},
        {"tee-object", {outputPaths, {}, {"-append"}, {"-inputobject", "-variable", "-encoding"}}},
        {"test-path",
         {d, {}, {"-isvalid", "-usetransaction"},
          {"-filter", "-include", "-exclude", "-pathtype", "-credential", "-olderthan", "-newerthan"}}},
    };
    // The common parameters every cmdlet takes.
    for (auto& [name, row] : *m) {
      for (std::string_view s : {"-verbose", "-debug"}) row.switchParams.push_back(s);
      for (std::string_view v : {"-erroraction", "-warningaction", "-informationaction", "-progressaction",
                                 "-errorvariable", "-warningvariable", "-informationvariable", "-outvariable",
                                 "-outbuffer", "-pipelinevariable"}) {
        row.valueParams.push_back(v);
      }
    }
    return m;
  }();
  return *table;
}

bool isLocationChange(std::string_view name) {
  return name == "set-location" || name == "push-location" || name == "pop-location";
}

bool hasComplexPowerShellColonValue(std::string_view raw) {
  std::string_view v = platform::TrimSpaceView(raw);
  for (std::string_view bad : {",", "`", "@(", "$"}) {
    if (v.find(bad) != std::string_view::npos) return true;
  }
  return v.starts_with('(') || v.starts_with('[') || v.starts_with("@{");
}

bool hasComplexPowerShellValue(std::string_view raw) {
  std::string_view v = platform::TrimSpaceView(raw);
  for (std::string_view bad : {"`", "$", "@("}) {
    if (v.find(bad) != std::string_view::npos) return true;
  }
  return v.starts_with("@{");
}

bool isParameterArg(const std::string& arg) { return ParsePowerShellParameterToken(arg).has_value(); }

platform::Error pathRefusal(std::string text) { return platform::Error(std::move(text)); }

platform::Result<std::vector<std::string>> powerShellPathArgs(const std::vector<std::string>& args,
                                                              const pathConfig& row) {
  std::vector<std::string> paths;
  size_t positional = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::optional<PowerShellParameter> p = ParsePowerShellParameterToken(args[i]);
    if (!p) {
      if (positional >= row.positionalSkip && args[i].find("://") == std::string::npos) paths.push_back(args[i]);
      ++positional;
      continue;
    }
    const bool hasNext = i + 1 < args.size() && !isParameterArg(args[i + 1]);
    if (matchesPowerShellParam(p->Name, row.pathParams)) {
      if (p->HasValue) {
        if (hasComplexPowerShellColonValue(p->Value)) {
          return std::unexpected(pathRefusal(
              fmt::format("PowerShell path parameter {} uses a complex value and requires approval", p->Name)));
        }
        paths.push_back(p->Value);
      } else if (hasNext) {
        paths.push_back(args[++i]);
      }
    } else if (matchesPowerShellParam(p->Name, row.leafOnlyPathParams)) {
      std::optional<std::string> value;
      if (p->HasValue) {
        value = p->Value;
      } else if (hasNext) {
        value = args[++i];
      }
      if (!value) continue;
      if (hasComplexPowerShellColonValue(*value) || value->find_first_of("/\\") != std::string::npos ||
          *value == "." || *value == "..") {
        return std::unexpected(pathRefusal(
            fmt::format("PowerShell leaf path parameter {} uses a non-leaf value and requires approval", p->Name)));
      }
      paths.push_back(std::move(*value));
    } else if (matchesPowerShellParam(p->Name, row.switchParams)) {
      continue;
    } else if (matchesPowerShellParam(p->Name, row.valueParams)) {
      if (p->HasValue) {
        if (hasComplexPowerShellColonValue(p->Value)) {
          return std::unexpected(pathRefusal(
              fmt::format("PowerShell value parameter {} uses a complex value and requires approval", p->Name)));
        }
      } else if (hasNext && hasComplexPowerShellValue(args[++i])) {
        return std::unexpected(pathRefusal(
            fmt::format("PowerShell value parameter {} uses a runtime expression and requires approval", p->Name)));
      }
    } else {
      return std::unexpected(pathRefusal(fmt::format(
          "PowerShell parameter {} is not understood by local path validation and requires approval", p->Name)));
    }
  }
  return paths;
}

// An argument split at its first ":" into a lower-cased name and a value,
// after any dash-like character that opens it became "-".
struct parameterValue {
  std::string Name;
  std::optional<std::string> Value;
};

parameterValue splitPowerShellParameterValue(std::string_view arg) {
  std::string a = removeBackticks(platform::TrimSpaceView(arg));
  size_t width = 0;
  if (!a.empty() && IsPowerShellDashLike(platform::DecodeRune(a, 0, &width))) a.replace(0, width, "-");
  parameterValue out;
  if (size_t colon = a.find(':'); colon != std::string::npos && colon > 0) {
    out.Name = platform::ToLower(std::string_view(a).substr(0, colon));
    out.Value = a.substr(colon + 1);
  } else {
    out.Name = platform::ToLower(a);
  }
  return out;
}

// Any prefix of -ItemType or of its alias -Type that PowerShell might bind.
bool isPowerShellItemTypeParameter(std::string_view raw) {
  const std::string name = platform::ToLower(platform::TrimSpaceView(raw));
  return (name.size() >= 2 && name.size() <= 9 && std::string_view("-itemtype").starts_with(name)) ||
         (name.size() >= 2 && name.size() <= 5 && std::string_view("-type").starts_with(name));
}

std::string normalizePowerShellArgument(std::string_view value) {
  return platform::ToLower(removeBackticks(trimPowerShellQuotes(platform::TrimSpaceView(value))));
}

std::string outsideMessage(std::string_view label, std::string_view path, std::string_view workingDirectory) {
  return fmt::format(
      "{} in {} was blocked. For security, PowerShell local auto-allow may only access paths inside the working "
      "directory: {}",
      label, platform::Quote(path), workingDirectory);
}

// |path| lies lexically inside |cwd| (both clean and absolute): whether it
// still does once the links on disk below |cwd| are followed. Only a path
// that meets a link is resolved whole.
platform::Result<void> followLinksInside(std::string_view label, const std::string& path, const std::string& cwd) {
  auto rel = platform::Rel(cwd, path);
  if (!rel || *rel == ".") return {};
  std::string current = cwd;
  size_t start = 0;
  while (start < rel->size()) {
    size_t end = rel->find('/', start);
    if (end == std::string::npos) end = rel->size();
    current = platform::Join(current, std::string_view(*rel).substr(start, end - start));
    start = end + 1;
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return {};
      break;
    }
    if (S_ISLNK(st.st_mode)) break;
    if (end == rel->size()) return {};
  }
  auto real = shellenv::CanonicalPathWithExistingParent(path);
  auto realCwd = shellenv::CanonicalPathWithExistingParent(cwd);
  if (real && realCwd && shellenv::PathWithinDirectory(*real, *realCwd)) return {};
  return std::unexpected(pathRefusal(outsideMessage(label, real ? *real : path, realCwd ? *realCwd : cwd)));
}

}  // namespace

bool isPowerShellProviderPath(std::string_view path) {
  std::string_view p = platform::TrimSpaceView(path);
  size_t i = 0;
  while (i < p.size() && ((p[i] >= 'a' && p[i] <= 'z') || (p[i] >= 'A' && p[i] <= 'Z') || (p[i] >= '0' && p[i] <= '9'))) {
    ++i;
  }
  return i > 0 && i < p.size() && p[i] == ':';
}

namespace {

// |raw| checked as validatePowerShellWorkspacePath does, a relative path
// taken from |base|: the location the command has moved to by then.
platform::Result<void> validatePowerShellPathFrom(std::string_view label, std::string_view raw, std::string_view base,
                                                  std::string_view workingDirectory) {
  const std::string_view shown = trimPowerShellQuotes(raw);
  if (shown.empty() || shown.starts_with('-') || IsPowerShellNullDevice(shown)) return {};
  std::string q(shown);
  std::replace(q.begin(), q.end(), '\\', '/');
  const std::string quoted = platform::Quote(shown);
  if (q.find('`') != std::string::npos) {
    return std::unexpected(pathRefusal(fmt::format(
        "{} path {} requires approval because PowerShell backtick escapes cannot be statically validated", label,
        quoted)));
  }
  if (q.find("::") != std::string::npos) {
    return std::unexpected(pathRefusal(fmt::format(
        "{} path {} requires approval because module-qualified provider paths cannot be statically validated", label,
        quoted)));
  }
  const std::string lower = platform::ToLower(q);
  if (q.starts_with("//") || lower.find("davwwwroot") != std::string::npos || lower.find("@ssl@") != std::string::npos) {
    return std::unexpected(pathRefusal(
        fmt::format("{} path {} was blocked because UNC paths can trigger network authentication", label, quoted)));
  }
  if (q.find_first_of("$%") != std::string::npos) {
    return std::unexpected(pathRefusal(fmt::format(
        "{} path {} requires approval because variable expansion cannot be statically validated", label, quoted)));
  }
  if (isPowerShellProviderPath(q)) {
    return std::unexpected(pathRefusal(
        fmt::format("{} path {} uses a non-filesystem PowerShell provider and requires approval", label, quoted)));
  }
  std::string expanded = config::ExpandHome(q);
  if (!expanded.starts_with('/')) expanded = platform::Join(base, expanded);
  const std::string path = platform::Clean(expanded);
  const std::string cwd = platform::Clean(workingDirectory);
  auto rel = platform::Rel(cwd, path);
  if (!rel || *rel == ".." || rel->starts_with("../") || rel->starts_with('/')) {
    return std::unexpected(pathRefusal(outsideMessage(label, path, cwd)));
  }
  return followLinksInside(label, path, cwd);
}

}  // namespace

platform::Result<void> validatePowerShellWorkspacePath(std::string_view label, std::string_view raw,
                                                       std::string_view workingDirectory) {
  return validatePowerShellPathFrom(label, raw, workingDirectory, workingDirectory);
}

bool matchesPowerShellParam(std::string_view raw, const std::vector<std::string_view>& params) {
  const std::string name = platform::ToLower(platform::TrimSpaceView(raw));
  for (std::string_view listed : params) {
    if (name == listed || (name.size() >= 2 && listed.starts_with(name))) return true;
  }
  return false;
}

platform::Result<std::vector<std::string>> powerShellCommandPaths(std::string_view name,
                                                                  const std::vector<std::string>& args) {
  const auto& table = pathConfigs();
  auto it = table.find(name);
  if (it == table.end()) return std::vector<std::string>();
  return powerShellPathArgs(args, it->second);
}

bool isPowerShellSymlinkCreatingCommand(std::string_view name, const std::vector<std::string>& args) {
  if (name != "new-item") return false;
  for (size_t i = 0; i < args.size(); ++i) {
    parameterValue p = splitPowerShellParameterValue(args[i]);
    if (!isPowerShellItemTypeParameter(p.Name)) continue;
    std::optional<std::string> value = p.Value;
    if (!value && i + 1 < args.size()) value = args[i + 1];
    if (!value) continue;
    const std::string kind = normalizePowerShellArgument(*value);
    if (kind == "symboliclink" || kind == "hardlink" || kind == "junction") return true;
  }
  return false;
}

platform::Result<void> ValidatePowerShellLocalAutoAllowCommand(std::string_view command,
                                                               std::string_view workingDirectory) {
  struct pathSegment {
    std::string Name;
    std::vector<std::string> Args;
    std::vector<std::string> Targets;
  };
  std::vector<pathSegment> segments;
  int locationChanges = 0;
  bool git = false, link = false;
  for (std::string_view s : SplitPowerShellSegments(command)) {
    PowerShellCommandWords words = SplitPowerShellCommandWords(s);
    // A comment or a quote the lexer cannot close may hide any command.
    if (!words.OK) {
      return std::unexpected(pathRefusal(fmt::format(
          "PowerShell command segment {} has an open quote, a dangling backtick or a comment and requires approval",
          platform::Quote(s))));
    }
    pathSegment seg{"", {}, std::move(words.Targets)};
    if (!words.Words.empty()) {
      seg.Name = CanonicalPowerShellCommand(words.Words[0]);
      seg.Args.assign(std::make_move_iterator(words.Words.begin() + 1), std::make_move_iterator(words.Words.end()));
    }
    if (isLocationChange(seg.Name)) ++locationChanges;
    git = git || seg.Name == "git";
    link = link || isPowerShellSymlinkCreatingCommand(seg.Name, seg.Args);
    segments.push_back(std::move(seg));
  }
  const size_t counted = static_cast<size_t>(
      std::count_if(segments.begin(), segments.end(), [](const pathSegment& s) { return !s.Name.empty(); }));
  if (locationChanges >= 2) {
    return std::unexpected(pathRefusal("Multiple directory changes in one PowerShell command require approval for clarity"));
  }
  if (locationChanges >= 1 && git) {
    return std::unexpected(
        pathRefusal("PowerShell commands with Set-Location and git require approval to prevent bare repository attacks"));
  }
  if (link && counted > 1) {
    return std::unexpected(pathRefusal(
        "PowerShell compound commands that create filesystem links require approval because path validation cannot "
        "follow just-created links"));
  }
  // Relative paths after a location change start from where it went: its
  // path, or the home directory for Set-Location and Push-Location alone.
  std::vector<std::string> bases;
  std::string base(workingDirectory);
  std::vector<std::vector<std::string>> paths;
  for (const pathSegment& seg : segments) {
    bases.push_back(base);
    auto found = powerShellCommandPaths(seg.Name, seg.Args);
    if (!found) return std::unexpected(found.error());
    if (seg.Name == "set-location" || seg.Name == "push-location") {
      if (found->empty()) found->push_back("~");
      std::string to(trimPowerShellQuotes(found->front()));
      std::replace(to.begin(), to.end(), '\\', '/');
      to = config::ExpandHome(to);
      base = platform::Clean(to.starts_with('/') ? to : platform::Join(base, to));
    }
    paths.push_back(std::move(*found));
  }
  for (size_t i = 0; i < segments.size(); ++i) {
    for (const std::string& t : segments[i].Targets) {
      if (auto r = validatePowerShellPathFrom("redirection", t, bases[i], workingDirectory); !r) return r;
    }
  }
  for (size_t i = 0; i < segments.size(); ++i) {
    for (const std::string& p : paths[i]) {
      if (auto r = validatePowerShellPathFrom(segments[i].Name, p, bases[i], workingDirectory); !r) return r;
    }
  }
  return {};
}

}  // namespace quarn::powershell
