// The workspace check of PowerShell local auto-allow: every path a command
// names must lie inside the working directory, and shapes whose paths
// cannot be followed statically need approval.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>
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
struct PathConfig {
  // The values of these are checked as paths. This list is matched first, so a shortened name that
  // fits several lists counts as a path: for select-string, -pa is a prefix of both -path and
  // -pattern, and its value is checked.
  nameList pathParams;
  // Parameters that take a bare name, such as -Name of New-Item. A value with a slash or
  // backslash, or one that is "." or "..", is refused, so the name cannot lead into another
  // directory.
  nameList leafOnlyPathParams;
  // Parameters without a value of their own. The argument after one is read as a positional, so a
  // switch wrongly listed in valueParams would swallow that argument: with -Force there, "-Force
  // out.txt" would lose out.txt as a path.
  nameList switchParams;
  // Parameters whose value is not a path. A separate value is consumed with the name so that it is
  // not mistaken for a positional path; a parameter found in none of the four lists makes the
  // command need approval.
  nameList valueParams;
  // How many leading positional arguments are not paths. With 1, the first positional is passed
  // over and a second one is checked.
  size_t positionalSkip = 0;
};

// Returns the table keyed by lower-case full cmdlet name. It is built once, on the first call, and
// never freed, so references to its rows stay valid for the life of the process. The rows hold
// string views, which is sound because they all view string literals; a name built at run time
// must not be added.
const std::unordered_map<std::string_view, PathConfig>& pathConfigs() {
  static const auto* table = [] {
    const nameList d = {"-path", "-literalpath", "-pspath", "-lp"};
    // Copies the default path names and appends the cmdlet's own, so that one row's additions do
    // not reach the others.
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
    // The trailing 1 is positionalSkip: the first positional of a web cmdlet is the address, so
    // "Invoke-RestMethod host/api -OutFile o.json" gives only o.json as a path.
    PathConfig restMethod{{"-outfile", "-infile"}, {}, webSwitches, webValues, 1};
    restMethod.switchParams.push_back("-followrellink");
    for (std::string_view v : {"-maximumfollowrellink", "-responseheadersvariable", "-statuscodevariable"}) {
      restMethod.valueParams.push_back(v);
    }
    const nameList outputPaths = {"-filepath", "-path", "-literalpath", "-pspath", "-lp"};
    auto* m = new std::unordered_map<std::string_view, PathConfig>{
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
      // Added to each row here, so a new row needs only the cmdlet's own parameters. Without them,
      // a plain "-ErrorAction Stop" would be refused as not understood.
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

// Names must already be canonical and in lower case. Pop-Location counts as a change too, though
// its target comes from the location stack and not from an argument.
bool isLocationChange(std::string_view name) {
  return name == "set-location" || name == "push-location" || name == "pop-location";
}

// For a value attached with a colon, as in -Path:value. A comma makes it an array, so "-Path:a,b"
// names two files in one text and cannot be checked as one path; an opening parenthesis or bracket
// starts an expression or a cast.
bool hasComplexPowerShellColonValue(std::string_view raw) {
  std::string_view v = platform::TrimSpaceView(raw);
  for (std::string_view bad : {",", "`", "@(", "$"}) {
    if (v.find(bad) != std::string_view::npos) return true;
  }
  return v.starts_with('(') || v.starts_with('[') || v.starts_with("@{");
}

// For the separate value of a non-path parameter. It is looser than the check for colon values: a
// comma or an opening parenthesis passes, so "-Include *.h,*.cpp" is accepted, while "$x" is not.
bool hasComplexPowerShellValue(std::string_view raw) {
  std::string_view v = platform::TrimSpaceView(raw);
  for (std::string_view bad : {"`", "$", "@("}) {
    if (v.find(bad) != std::string_view::npos) return true;
  }
  return v.starts_with("@{");
}

bool isParameterArg(const std::string& arg) { return ParsePowerShellParameterToken(arg).has_value(); }

platform::Error pathRefusal(std::string text) { return platform::Error(std::move(text)); }

// Walks the arguments once and collects what may be a path, without looking at the disk;
// WorkspacePathCheck judges the results. For get-content, {"-Encoding", "utf8", "a.txt"} gives
// {"a.txt"}, because -Encoding consumes utf8. The order of the branches decides what an ambiguous
// prefix means: path, leaf, switch, then value.
platform::Result<std::vector<std::string>> powerShellPathArgs(std::span<const std::string> args,
                                                              const PathConfig& row) {
  std::vector<std::string> paths;
  size_t positional = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::optional<PowerShellParameter> p = ParsePowerShellParameterToken(args[i]);
    if (!p) {
      // Positionals with "://" are taken as addresses, not paths. They still count towards
      // positionalSkip.
      if (positional >= row.positionalSkip && args[i].find("://") == std::string::npos) paths.push_back(args[i]);
      ++positional;
      continue;
    }
    // A following argument that is itself a parameter is not taken as this one's value: in "-Path
    // -Force", -Path gets none and -Force is handled in the next round.
    const bool hasNext = i + 1 < args.size() && !isParameterArg(args[i + 1]);
    if (matchesPowerShellParam(p->Name, row.pathParams)) {
      if (p->HasValue) {
        if (hasComplexPowerShellColonValue(p->Value)) {
          return std::unexpected(pathRefusal(
              fmt::format("PowerShell path parameter {} uses a complex value and requires approval", p->Name)));
        }
        paths.push_back(p->Value);
      } else if (hasNext) {
        // Advancing i here keeps the value from being read again as a positional. It is stored as
        // written; quotes, variables and backticks are dealt with in WorkspacePathCheck::check.
        paths.push_back(args[++i]);
      }
    } else if (matchesPowerShellParam(p->Name, row.leafOnlyPathParams)) {
      std::optional<std::string> value;
      if (p->HasValue) {
        value = p->Value;
      } else if (hasNext) {
        value = args[++i];
      }
      // A leaf parameter without a value names nothing, so there is nothing to collect.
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
      // Refusing is the only sound choice here: whether an unlisted parameter takes a value is
      // unknown, so it is also unknown which of the following arguments are paths.
      return std::unexpected(pathRefusal(fmt::format(
          "PowerShell parameter {} is not understood by local path validation and requires approval", p->Name)));
    }
  }
  return paths;
}

// An argument split at its first ":" into a lower-cased name and a value,
// after any dash-like character that opens it became "-".
struct ParameterValue {
  std::string Name;
  std::optional<std::string> Value;
};

// "-ItemType:Junction" gives the name "-itemtype" and the value "Junction", whose case is kept.
// Without a colon the value is empty as an optional, which callers tell apart from the present but
// blank value of "-ItemType:".
ParameterValue splitPowerShellParameterValue(std::string_view arg) {
  std::string a = removeBackticks(platform::TrimSpaceView(arg));
  size_t width = 0;
  // PowerShell also accepts dashes other than the ASCII hyphen before a parameter name. Such a
  // character can be several bytes long, so all the bytes that were decoded are replaced, not just
  // one.
  if (!a.empty() && IsPowerShellDashLike(platform::DecodeRune(a, 0, &width))) a.replace(0, width, "-");
  ParameterValue out;
  // A colon in first place is not a separator, as it would leave an empty name.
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
  // The lower bound of 2 keeps a lone "-" from matching. The upper bounds, 9 and 5, are the
  // lengths of the two full names, so "-it" and "-ty" match but "-itemtypes" does not.
  const std::string name = platform::ToLower(platform::TrimSpaceView(raw));
  return (name.size() >= 2 && name.size() <= 9 && std::string_view("-itemtype").starts_with(name)) ||
         (name.size() >= 2 && name.size() <= 5 && std::string_view("-type").starts_with(name));
}

// Brings a value to the form it is compared in: " 'Junction' " becomes "junction". The quotes come
// off before the backticks and the lower-casing.
std::string normalizePowerShellArgument(std::string_view value) {
  return platform::ToLower(removeBackticks(trimPowerShellQuotes(platform::TrimSpaceView(value))));
}

std::string outsideMessage(std::string_view label, std::string_view path, std::string_view workingDirectory) {
  return fmt::format(
      "{} in {} was blocked. For security, PowerShell local auto-allow may only access paths inside the working "
      "directory: {}",
      label, platform::Quote(path), workingDirectory);
}

// The paths of one command checked against one working directory. What
// the disk showed of an entry below it is kept for the command's other
// paths; a directory asked about more often is read whole, so a command
// naming many files of one directory costs one read, not a look-up each.
class WorkspacePathCheck {
 public:
  explicit WorkspacePathCheck(std::string_view workingDirectory) : cwd_(platform::Clean(workingDirectory)) {}

  // |raw| as written; a relative path is taken from |base|, where the
  // command's location change has led by then.
  platform::Result<void> check(std::string_view label, std::string_view raw, std::string_view base);

 private:
  // What an entry is; "unknown" for one listed without its type.
  enum class entryKind { missing, directory, other, link, unreadable, unknown };
  // The most entries list() keeps from one directory; if it reads on past that many, it gives up
  // and the entries are looked up singly.
  static constexpr size_t kMaxListing = 1024;
  // Both are negative so that they cannot be confused with a count in asked_, which starts at 0
  // and only grows.
  static constexpr int kListed = -1, kUnlisted = -2;
  // Reading a directory costs about as many calls as looking up this many of its entries.
  static constexpr int kLookUpsBeforeListing = 3;

  bool inside(std::string_view path) const;
  platform::Result<void> followLinksInside(std::string_view label, const std::string& path);
  entryKind entry(std::string_view path);
  entryKind lookUp(const std::string& path);
  bool list(std::string_view dir);

  // Cleaned once in the constructor; inside() and followLinksInside() compare prefixes with it and
  // depend on that form.
  std::string cwd_;
  // Keyed by full path. Nothing is ever dropped or refreshed, so an object should serve one
  // command's check and not be kept for a later one.
  std::unordered_map<std::string, entryKind> known_;
  // Per directory: how many of its entries were looked up, or whether it
  // was read whole (kListed) or is not worth reading (kUnlisted).
  std::unordered_map<std::string, int> asked_;
};

// Uses lstat so that a link is reported as a link and not as what it points to. ENOTDIR counts as
// missing, since an earlier part of the path is a file and nothing can lie below it. Other errors,
// such as a denied search, give unreadable, which makes the caller resolve the whole path.
WorkspacePathCheck::entryKind WorkspacePathCheck::lookUp(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? entryKind::missing : entryKind::unreadable;
  }
  if (S_ISLNK(st.st_mode)) return entryKind::link;
  return S_ISDIR(st.st_mode) ? entryKind::directory : entryKind::other;
}

// Reads the entries of |dir| into known_; false for a directory too large
// to be worth it or one that cannot be read.
bool WorkspacePathCheck::list(std::string_view dir) {
  const std::string d(dir);
  // The root already ends in a slash; adding another would give keys such as "//etc" that entry()
  // never asks for.
  const std::string prefix = d == "/" ? "/" : d + "/";
  DIR* handle = ::opendir(d.c_str());
  if (handle == nullptr) return false;
  // Collected apart from known_ so that a listing that is given up halfway leaves nothing behind.
  std::vector<std::pair<std::string, entryKind>> entries;
  bool complete = true;
  while (const dirent* e = ::readdir(handle)) {
    if (entries.size() == kMaxListing) {
      complete = false;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // d_type spares an lstat for each entry, but some file systems do not fill it in; those
    // entries become unknown.
    entryKind kind = e->d_type == DT_LNK   ? entryKind::link
                     : e->d_type == DT_DIR ? entryKind::directory
                     : e->d_type == DT_UNKNOWN ? entryKind::unknown
                                               : entryKind::other;
    entries.emplace_back(prefix + std::string(name), kind);
  }
  ::closedir(handle);
  if (!complete) return false;
  // An entry of unknown type is looked at on its own when it is asked for.
  for (auto& [path, kind] : entries) known_.emplace(std::move(path), kind);
  return true;
}

// The first three entries asked about in a directory are looked up singly; the fourth makes the
// count exceed kLookUpsBeforeListing and reads the directory whole. Repeated paths are answered
// from known_ before the count is touched, so only distinct ones add to it.
WorkspacePathCheck::entryKind WorkspacePathCheck::entry(std::string_view path) {
  std::string p(path);
  if (auto it = known_.find(p); it != known_.end()) {
    // The result replaces the unknown mark, so a second question costs no further call.
    if (it->second == entryKind::unknown) it->second = lookUp(p);
    return it->second;
  }
  const size_t slash = path.rfind('/');
  // The parent directory is the key; for "/etc" the slash is at 0, so one character is kept to
  // give "/". The reference stays valid through the calls below because an unordered_map does not
  // move its elements when it grows.
  int& asked = asked_[std::string(path.substr(0, slash == 0 ? 1 : slash))];
  // The directory was read whole and the path was not found in known_ above, so it does not exist.
  if (asked == kListed) return entryKind::missing;
  if (asked != kUnlisted && ++asked > kLookUpsBeforeListing) {
    if (list(path.substr(0, slash == 0 ? 1 : slash))) {
      asked = kListed;
      // This recursion is one level deep: the path is now either in known_ or answered as missing
      // by the kListed test.
      return entry(path);
    }
    // Marks the directory so that a failed or oversized read is not tried again for every further
    // entry.
    asked = kUnlisted;
  }
  entryKind kind = lookUp(p);
  known_.emplace(std::move(p), kind);
  return kind;
}

// Case-insensitive search for a lower-case ASCII |needle|: no other
// character folds to one of its letters.
bool containsFolded(std::string_view text, std::string_view needle) {
  if (text.size() < needle.size()) return false;
  for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < needle.size()) {
      char c = text[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      if (c != needle[k]) break;
      ++k;
    }
    if (k == needle.size()) return true;
  }
  return false;
}

// Refuses the forms that cannot be followed statically, then makes the path absolute, compares it
// as text with the working directory, and last follows links on disk. The text tests must come
// first, since a path with a variable or provider prefix would otherwise be looked up under a name
// PowerShell does not use.
platform::Result<void> WorkspacePathCheck::check(std::string_view label, std::string_view raw, std::string_view base) {
  const std::string_view shown = trimPowerShellQuotes(raw);
  // Nothing is looked up for an empty text, one that starts with a dash, or the null device.
  if (shown.empty() || shown.starts_with('-') || IsPowerShellNullDevice(shown)) return {};
  std::string q(shown);
  // PowerShell takes both separators. Turning them into "/" lets a backslashed ".." be resolved
  // and brings a leading double backslash under the "//" test. Messages still quote the text as it
  // was given.
  std::replace(q.begin(), q.end(), '\\', '/');
  auto refuse = [&](std::string_view why) {
    return std::unexpected(pathRefusal(fmt::format("{} path {} {}", label, platform::Quote(shown), why)));
  };
  if (q.find('`') != std::string::npos) {
    return refuse("requires approval because PowerShell backtick escapes cannot be statically validated");
  }
  // Must come before the provider test, which would also match a text such as "FileSystem::/x" but
  // give a less exact reason.
  if (q.find("::") != std::string::npos) {
    return refuse("requires approval because module-qualified provider paths cannot be statically validated");
  }
  if (q.starts_with("//") || containsFolded(q, "davwwwroot") || containsFolded(q, "@ssl@")) {
    return refuse("was blocked because UNC paths can trigger network authentication");
  }
  if (q.find_first_of("$%") != std::string::npos) {
    return refuse("requires approval because variable expansion cannot be statically validated");
  }
  if (isPowerShellProviderPath(q)) return refuse("uses a non-filesystem PowerShell provider and requires approval");
  // q may be moved from here, so it must not be used after this line.
  std::string expanded = q.starts_with('~') ? config::ExpandHome(q) : std::move(q);
  // With base /w/sub, "../a.txt" becomes /w/a.txt and is inside /w; an absolute path ignores the
  // base. The base only anchors the path, while the limit stays cwd_ even after a location change.
  const std::string path = expanded.starts_with('/') ? platform::Clean(expanded) : platform::Join(base, expanded);
  if (!inside(path)) return std::unexpected(pathRefusal(outsideMessage(label, path, cwd_)));
  return followLinksInside(label, path);
}

// A clean path lies in the clean working directory, or is it.
bool WorkspacePathCheck::inside(std::string_view path) const {
  if (!cwd_.starts_with('/')) return shellenv::PathWithinDirectory(path, cwd_);
  if (cwd_ == "/") return path.starts_with('/');
  // The next character must be a slash, or a sibling with the same beginning would pass: for
  // /w/app, the path /w/app2 has "2" at index 6 and is outside. The root has its own case above
  // because it already ends in that slash.
  return path.starts_with(cwd_) && (path.size() == cwd_.size() || path[cwd_.size()] == '/');
}

// |path| lies lexically inside the working directory: whether it still
// does once the links on disk below it are followed. Only a path that meets
// a link is resolved whole.
platform::Result<void> WorkspacePathCheck::followLinksInside(std::string_view label, const std::string& path) {
  // The walk starts below the working directory. For /w and /w/a/b it asks about /w/a, then
  // /w/a/b; for the working directory itself the loop does not run and the path is accepted.
  size_t at = cwd_ == "/" ? 0 : cwd_.size();
  bool resolve = false;
  while (!resolve && at < path.size()) {
    size_t end = path.find('/', at + 1);
    if (end == std::string::npos) end = path.size();
    at = end;
    switch (entry(std::string_view(path).substr(0, end))) {
      case entryKind::missing:
      // A missing entry also ends the walk with success, because no link can lie below something
      // that is not there.
      case entryKind::other:  // a file ends the walk: nothing lies below it
        return {};
      case entryKind::directory:
        break;
      case entryKind::link:
      case entryKind::unreadable:
      case entryKind::unknown:
        resolve = true;
        break;
    }
  }
  if (!resolve) return {};
  auto real = shellenv::CanonicalPathWithExistingParent(path);
  // The working directory is resolved as well, since it may itself be reached through a link; a
  // resolved path compared with an unresolved one would then look outside. If either cannot be
  // resolved, the command is refused.
  auto realCwd = shellenv::CanonicalPathWithExistingParent(cwd_);
  if (real && realCwd && shellenv::PathWithinDirectory(*real, *realCwd)) return {};
  return std::unexpected(pathRefusal(outsideMessage(label, real ? *real : path, realCwd ? *realCwd : cwd_)));
}

}  // namespace

// True for letters or digits followed by a colon, as in "env:PATH" or "HKLM:/x"; a drive such as
// "C:/x" counts too. A scan that stops at the end, as for "readme", or at another character, as
// for "src/a", gives false.
bool isPowerShellProviderPath(std::string_view path) {
  std::string_view p = platform::TrimSpaceView(path);
  size_t i = 0;
  while (i < p.size() && ((p[i] >= 'a' && p[i] <= 'z') || (p[i] >= 'A' && p[i] <= 'Z') || (p[i] >= '0' && p[i] <= '9'))) {
    ++i;
  }
  return i > 0 && i < p.size() && p[i] == ':';
}

// PowerShell accepts shortened parameter names, so "-lit" matches "-literalpath". A lone "-" is
// too short to count as a prefix. Prefixes that fit several names are not reported as ambiguous;
// the caller's order of lists settles them. The listed names must be in lower case.
bool matchesPowerShellParam(std::string_view raw, const std::vector<std::string_view>& params) {
  std::string_view trimmed = platform::TrimSpaceView(raw);
  std::string lowered;
  // Only text with capitals or non-ASCII bytes is copied and lowered. The copy lives outside the
  // block because trimmed views it afterwards.
  if (std::any_of(trimmed.begin(), trimmed.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c & 0x80; })) {
    lowered = platform::ToLower(trimmed);
    trimmed = lowered;
  }
  const std::string_view name = trimmed;
  for (std::string_view listed : params) {
    if (name == listed || (name.size() >= 2 && listed.starts_with(name))) return true;
  }
  return false;
}

// A command that has no row gives an empty list, not an error, so a new cmdlet that touches files
// needs a row in pathConfigs before its arguments are checked.
platform::Result<std::vector<std::string>> powerShellCommandPaths(std::string_view name,
                                                                  std::span<const std::string> args) {
  const auto& table = pathConfigs();
  auto it = table.find(name);
  if (it == table.end()) return std::vector<std::string>();
  return powerShellPathArgs(args, it->second);
}

// Finds the item type given with a colon or as the next argument, shortened or quoted: "-it
// 'Junction'" is recognised. An -ItemType without a value is passed over and the search goes on.
bool isPowerShellSymlinkCreatingCommand(std::string_view name, std::span<const std::string> args) {
  if (name != "new-item") return false;
  for (size_t i = 0; i < args.size(); ++i) {
    ParameterValue p = splitPowerShellParameterValue(args[i]);
    if (!isPowerShellItemTypeParameter(p.Name)) continue;
    std::optional<std::string> value = p.Value;
    if (!value && i + 1 < args.size()) value = args[i + 1];
    if (!value) continue;
    const std::string kind = normalizePowerShellArgument(*value);
    if (kind == "symboliclink" || kind == "hardlink" || kind == "junction") return true;
  }
  return false;
}

// Works in passes: collect the segments, refuse combinations that defeat static checking, find
// where a location change leads, then check redirection targets and last the commands' paths. The
// first refusal ends the check, so a bad redirection is reported before a bad argument.
platform::Result<void> ValidatePowerShellLocalAutoAllowCommand(std::string_view command,
                                                               std::string_view workingDirectory) {
  // A segment's command and arguments: the read fields, or for a segment
  // with redirections its words and the redirections' targets.
  struct PathSegment {
    std::string Name;
    // Views either the fields held by the read command or this segment's own Words. Both must stay
    // alive and unchanged while it is used, and a copy of the segment would still view the
    // original's Words.
    std::span<const std::string> Args;
    std::vector<std::string> Words, Targets;
  };
  std::vector<PathSegment> segments;
  int locationChanges = 0;
  bool git = false, link = false;
  const auto read = readPowerShellCommand(command);
  // One entry is added per segment at most, so with this room reserved the entries never move.
  segments.reserve(read->Segments.size());
  for (const PowerShellSegment& s : read->Segments) {
    // A comment or a quote the lexer cannot close may hide any command.
    if (!s.Fields.OK) {
      return std::unexpected(pathRefusal(fmt::format(
          "PowerShell command segment {} has an open quote, a dangling backtick or a comment and requires approval",
          platform::Quote(s.Text))));
    }
    PathSegment& seg = segments.emplace_back();
    if (s.Text.find('>') == std::string_view::npos) {
      // The entry stays in place with an empty name, which keeps indices in the order of the
      // segments; the count of commands below leaves it out.
      if (!s.readable()) continue;
      seg.Name = s.Canonical;
      seg.Args = std::span(s.Fields.Fields).subspan(1);
    } else {
      // Redirection operators and their targets are split off so that a target is not read as an
      // argument of the command. A segment may consist of a redirection alone, in which case it
      // has targets but no name.
      PowerShellCommandWords words = SplitPowerShellCommandWords(s.Text);
      seg.Targets = std::move(words.Targets);
      seg.Words = std::move(words.Words);
      if (!seg.Words.empty()) {
        seg.Name = CanonicalPowerShellCommand(seg.Words[0]);
        seg.Args = std::span(seg.Words).subspan(1);
      }
    }
    if (isLocationChange(seg.Name)) ++locationChanges;
    git = git || seg.Name == "git";
    link = link || isPowerShellSymlinkCreatingCommand(seg.Name, seg.Args);
  }
  const auto counted =
      std::count_if(segments.begin(), segments.end(), [](const PathSegment& s) { return !s.Name.empty(); });
  // Only one new base directory is tracked below, so a second change could not be followed.
  if (locationChanges >= 2) {
    return std::unexpected(pathRefusal("Multiple directory changes in one PowerShell command require approval for clarity"));
  }
  // Git reads its configuration from the repository it runs in, and that can name programs to
  // start. The order of the two commands is not considered: "git status; cd sub" needs approval
  // too.
  if (locationChanges >= 1 && git) {
    return std::unexpected(
        pathRefusal("PowerShell commands with Set-Location and git require approval to prevent bare repository attacks"));
  }
  // Paths are checked before anything runs. In "New-Item -ItemType SymbolicLink -Name x ...;
  // Get-Content x/a", x would still be missing on disk and the second path would seem to lie
  // inside. A link command on its own goes on to the ordinary path checks.
  if (link && counted > 1) {
    return std::unexpected(pathRefusal(
        "PowerShell compound commands that create filesystem links require approval because path validation cannot "
        "follow just-created links"));
  }
  // Relative paths after the one location change start from where it went:
  // its path, or the home directory for Set-Location and Push-Location alone.
  const std::string cwd(workingDirectory);
  std::string moved = cwd;
  // The index of the first segment that runs in the new location; the initial value lies past the
  // end and means that there is none.
  size_t movedFrom = segments.size();
  for (size_t i = 0; i < segments.size(); ++i) {
    const PathSegment& seg = segments[i];
    if (seg.Name != "set-location" && seg.Name != "push-location") continue;
    auto found = powerShellCommandPaths(seg.Name, seg.Args);
    // Arguments that powerShellCommandPaths refuses also lead to "~" here; that is harmless
    // because the last loop meets the same refusal and returns it.
    std::string to(found && !found->empty() ? trimPowerShellQuotes(found->front()) : std::string_view("~"));
    std::replace(to.begin(), to.end(), '\\', '/');
    to = config::ExpandHome(to);
    moved = to.starts_with('/') ? platform::Clean(to) : platform::Join(cwd, to);
    // The location change itself is still resolved from the old directory. In "cat a; cd sub; cat
    // b", a and sub are taken from the working directory and b from sub below it.
    movedFrom = i + 1;
  }
  auto baseOf = [&](size_t i) -> const std::string& { return i >= movedFrom ? moved : cwd; };
  // One object serves all segments, so what was learnt about a directory for one path is reused
  // for the rest.
  WorkspacePathCheck check(workingDirectory);
  for (size_t i = 0; i < segments.size(); ++i) {
    for (const std::string& t : segments[i].Targets) {
      if (auto r = check.check("redirection", t, baseOf(i)); !r) return r;
    }
  }
  for (size_t i = 0; i < segments.size(); ++i) {
    const PathSegment& seg = segments[i];
    auto paths = powerShellCommandPaths(seg.Name, seg.Args);
    if (!paths) return std::unexpected(paths.error());
    // Set-Location alone is a move to the home directory.
    if (paths->empty() && (seg.Name == "set-location" || seg.Name == "push-location")) paths->push_back("~");
    for (const std::string& p : *paths) {
      if (auto r = check.check(seg.Name, p, baseOf(i)); !r) return r;
    }
  }
  return {};
}

}  // namespace quarn::powershell
