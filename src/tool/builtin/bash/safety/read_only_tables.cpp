/*
 * Turns compile-time texts into the lookup tables that say which flags and operands a command may
 * carry. A row gives blank-separated names and, for each kind of value, blank-separated flags;
 * buildReadOnlyTable enters a spec under each name, pointing at a map made from the row's flags or
 * at a shared one. The grep, rg and fd maps are shared, so the table rows and the three accessors
 * use the same objects. Both tables are built on first use and only read afterwards. The rows only
 * state what is accepted; validateReadOnlyFlags does the judging.
 */
#include <array>
#include <memory>
#include <string>

#include "tool/builtin/bash/safety/read_only.h"
#include "tool/builtin/bash/safety/read_only_internal.h"

namespace quarn::bash {
namespace {

// One list of flag texts per kind, separated by single blanks. A text in two
// lists takes the later, value-taking kind.
struct ReadOnlyFlagLists {
  // A switch stands alone: the flag walk refuses "--quiet=1" and judges the next word afresh.
  // One-letter switches may also be bundled, so a new one is accepted inside bundles too.
  std::string_view switches;
  // Listing a flag here makes the walk consume the word after it as the value. A value that begins
  // with "-" is refused, except for a git sort key, so "find . -mtime +1" passes the walk and
  // "find . -mtime -1" does not.
  std::string_view strings;
  // The value must be plain digits, so "tail -n 5" passes and "tail -n +5" does not.
  std::string_view numbers;
  // Only the xargs row fills this list and the two below; its words go to validateXargsInvocation
  // instead of the general flag walk.
  std::string_view chars;
  std::string_view braces;
  std::string_view eof;
};

// Names a map that a row and an accessor hold in common. With none a row uses its own flags; with
// another value buildReadOnlyTable does not read them.
enum class readOnlySharedFlags { none, grep, rg, fd };

// Rows with identical contents are one entry naming all their commands.
struct ReadOnlyRowText {
  // Split at single blanks into one table entry per name. Each name accepts all the row's flags,
  // so a flag added for one command is accepted for its neighbours as well.
  std::string_view names;
  // False refuses the first non-empty word that is not a flag, so "hostname x" fails and "hostname
  // -f" passes.
  bool positionals = false;
  // False makes "--" a word to be looked up among the flags like any other; the base64 and pyright
  // rows do not list it, so it is refused there.
  bool doubleDash = false;
  // Called once the flags have passed, for what they cannot tell, such as the meaning of an
  // operand. Null adds no further look.
  readOnlyDangerousCallback callback = nullptr;
  readOnlySharedFlags shared = readOnlySharedFlags::none;
  // Left out, as in the ip row, this gives an empty map, and the walk then accepts no flag for
  // that command.
  ReadOnlyFlagLists flags;
};

// The kind of a flag decides how the next word is read. In "grep -A 3 x" the 3 belongs to "-A" and
// x is the operand; in "grep -r 3 x" the "-r" stands alone and 3 is an operand. "-A3" passes too,
// because validateAttachedNumericFlag finds "-A" among the numbers. A bundle needs each letter
// among the switches: "-rn" passes, while "-rA" is refused, since "-A" takes a value.
constexpr ReadOnlyFlagLists kGrepFlagLists = {
    .switches = "-F --fixed-strings -G --basic-regexp -E --extended-regexp -P --perl-regexp -i "
        "--ignore-case --no-ignore-case -v --invert-match -w --word-regexp -x "
        "--line-regexp -c --count -L --files-without-match -l --files-with-matches -o "
        "--only-matching -q --quiet --silent -s --no-messages -b --byte-offset -H "
        "--with-filename -h --no-filename -n --line-number -T --initial-tab -u "
        "--unix-byte-offsets -Z --null -z --null-data --no-group-separator -a --text -r "
        "--recursive -R --dereference-recursive --line-buffered -U --binary --help -V "
        "--version",
    .strings = "-e --regexp -f --file --color --colour --label --binary-files -D --devices -d "
        "--directories --exclude --exclude-from --exclude-dir --include --group-separator",
    .numbers = "-m --max-count -A --after-context -B --before-context -C --context"};

// "--" is listed as a switch, but the rg row also respects the double dash, and the walk tests for
// that before it looks up a flag, so the words after it count as operands. Leaving out "--pre"
// matters: it names a program that rg runs on the files it searches. As an unlisted long flag it
// is refused, and so is "--pre=x", whose name is looked up without the value. Keep flags of that
// sort out of these lists.
constexpr ReadOnlyFlagLists kRgFlagLists = {
    .switches = "-i --ignore-case -S --smart-case -F --fixed-strings -w --word-regexp -v "
        "--invert-match -c --count -l --files-with-matches --files-without-match -n "
        "--line-number -o --only-matching -H -h --heading --no-heading -q --quiet "
        "--column --type-list --hidden --no-ignore -u -a --text -z --follow -L --help "
        "--version --debug --stats --json --",
    .strings = "-e --regexp -f -g --glob -t --type -T --type-not --color",
    .numbers = "-A --after-context -B --before-context -C --context -m --max-count -d "
        "--max-depth"};

// "-x", "-X", "--exec" and "--exec-batch" are left out, since with them fd runs a command on what
// it finds. A bundle cannot bring them in: "-Hx" is taken letter by letter, "-H" is a switch, "-x"
// is not found, and the word is refused. "-HI" passes, both letters being switches.
constexpr ReadOnlyFlagLists kFdFlagLists = {
    .switches = "-h --help -V --version -H --hidden -I --no-ignore --no-ignore-vcs "
        "--no-ignore-parent -s --case-sensitive -i --ignore-case -g --glob --regex -F "
        "--fixed-strings -a --absolute-path -L --follow -p --full-path -0 --print0 -1 "
        "--quiet --show-errors --strip-cwd-prefix --one-file-system --prune "
        "--no-require-git",
    .strings = "-t --type -e --extension -S --size --changed-within --changed-before -o --owner "
        "-E --exclude --ignore-file -c --color --search-path --base-directory "
        "--path-separator --hyperlink --and --format --max-buffer-time",
    .numbers = "-d --max-depth --min-depth --exact-depth -j --threads --max-results --batch-size"};

// What a row leaves out counts as much as what it lists: sort and tree lack "-o", which writes a
// file, date lacks "-s", which sets the clock, and find lacks "-exec" and "-delete". The walk
// tries an unlisted find word as a bundle, so "-ok" fails there only because "-k" is no switch,
// though "-o" is one; adding "-k" would let "-ok" through the walk. hostname takes no operand, as
// an operand would set the name.
constexpr ReadOnlyRowText kSimpleRows[] = {
    {.names = "echo",
     .positionals = true,
     .doubleDash = true,
     .callback = echoIsDangerous},
    {.names = "true false pwd whoami alias",
     .positionals = false,
     .doubleDash = true},
    {.names = "grep",
     .positionals = true,
     .doubleDash = true,
     .shared = readOnlySharedFlags::grep},
    {.names = "rg",
     .positionals = true,
     .doubleDash = true,
     .shared = readOnlySharedFlags::rg},
    {.names = "fd fdfind",
     .positionals = true,
     .doubleDash = true,
     .shared = readOnlySharedFlags::fd},
    {.names = "sed",
     .positionals = true,
     .doubleDash = true,
     .callback = sedIsDangerous,
     .flags = {.switches = "-n --quiet --silent -r -E --regexp-extended --posix -z "
                           "--zero-terminated -s --separate -u --unbuffered --debug "
                           "--help --version",
               .strings = "-e --expression",
               .numbers = "-l --line-length"}},
    {.names = "sort",
     .positionals = true,
     .doubleDash = true,
     .flags = {.switches = "-b --ignore-leading-blanks -d --dictionary-order -f "
                           "--ignore-case -g --general-numeric-sort -h "
                           "--human-numeric-sort -i --ignore-nonprinting -M --month-sort "
                           "-n --numeric-sort -R --random-sort -r --reverse --stable -s "
                           "--unique -u -V --version-sort -z --zero-terminated --check -c "
                           "--merge -m --help --version --check-char-order -C",
               .strings = "--sort -k --key -t --field-separator --buffer-size -S",
               .numbers = "--parallel --batch-size"}},
    {.names = "man",
     .positionals = true,
     .doubleDash = true,
     .flags = {.switches = "-a --all -d -f --whatis -h -k --apropos -w",
               .strings = "-l -S -s"}},
    {.names = "help",
     .positionals = true,
     .doubleDash = true,
     .flags = {.switches = "-d -m -s"}},
    {.names = "netstat",
     .positionals = true,
     .doubleDash = true,
     .flags = {.switches = "-a -L -l -n -g -i -s -r -m -v",
               .strings = "-f -I"}},
    {.names = "ps",
     .positionals = true,
     .doubleDash = true,
     .callback = psIsDangerous,
     .flags = {.switches = "-e -A -a -d -N --deselect -f -F -l -j -y -w -ww -c -H "
                           "--forest --headers --no-headers -L -T -m --help --info -V "
                           "--version",
               .strings = "-n --sort -C -G -g -p --pid -q --quick-pid -s --sid -t --tty "
                          "-U -u --user",
               .numbers = "--width"}},
    {.names = "base64",
     .positionals = true,
     .doubleDash = false,
     .flags = {.switches = "-d -D --decode --ignore-garbage -h --help --version",
               .strings = "-i --input",
               .numbers = "-b --break -w --wrap"}},
    {.names = "sha256sum sha1sum md5sum",
     .positionals = true,
     .doubleDash = true,
     .flags = {.switches = "-b --binary -t --text -c --check --ignore-missing --quiet "
                           "--status --strict -w --warn --tag -z --zero --help --version"}},
    {.names = "tree",
     .positionals = true,
     .doubleDash = true,
     .flags = {.switches = "-a -d -l -f -x --gitignore --ignore-case --matchdirs "
                           "--metafirst --prune --info --noreport -q -N -Q -p -u -g -s -h "
                           "--si --du -D --inodes --device -v -t -c -U -r --dirsfirst "
                           "--filesfirst -i -A -S -n -C -X -J --nolinks --hyperlink "
                           "--fromfile --fromtabfile --fflinks --help --version -F",
               .strings = "-P -I --gitfile --infofile --charset --timefmt --sort -H "
                          "--hintro --houtro -T --scheme --authority",
               .numbers = "-L --filelimit"}},
    {.names = "date",
     .positionals = true,
     .doubleDash = true,
     .callback = dateIsDangerous,
     .flags = {.switches = "-u --utc --universal -I -R --rfc-email --debug --help "
                           "--version",
               .strings = "-d --date -r --reference --iso-8601 --rfc-3339"}},
    {.names = "hostname",
     .positionals = false,
     .doubleDash = true,
     .flags = {.switches = "-f --fqdn --long -s --short -i --ip-address -I "
                           "--all-ip-addresses -a --alias -d --domain -A --all-fqdns -v "
                           "--verbose -h --help -V --version"}},
    {.names = "info",
     .positionals = true,
     .doubleDash = true,
     .flags = {.switches = "-a --all -w --where --location --show-options --vi-keys "
                           "--subnodes -h --help --usage --version",
               .strings = "-f --file -d --directory -n --node -k --apropos"}},
    {.names = "lsof",
     .positionals = true,
     .doubleDash = true,
     .callback = lsofIsDangerous,
     .flags = {.switches = "-? -h -v -a -b -C -l -n -N -O -P -Q -R -t -U -V -X -H -E -F "
                           "-g -i -K -L -o -r -s -S -T -x --help --version",
               .strings = "-A -c -d -e -k -p -u"}},
    {.names = "pgrep",
     .positionals = true,
     .doubleDash = true,
     .flags = {.switches = "-l --list-name -a --list-full -v --inverse -w --lightweight "
                           "-c --count -f --full -i --ignore-case -n --newest -o --oldest "
                           "-x --exact -L --logpidfile --help -V --version",
               .strings = "-d --delimiter -g --pgroup -G --group -O --older -P --parent "
                          "-s --session -t --terminal -u --euid -U --uid -F --pidfile -r "
                          "--runstates --ns --nslist"}},
    {.names = "tput",
     .positionals = true,
     .doubleDash = true,
     .callback = tputIsDangerous,
     .flags = {.switches = "-V -x",
               .strings = "-T"}},
    {.names = "ss",
     .positionals = true,
     .doubleDash = true,
     .flags = {.switches = "-h --help -V --version -n --numeric -r --resolve -a --all -l "
                           "--listening -o --options -e --extended -m --memory -p "
                           "--processes -i --info -s --summary -4 --ipv4 -6 --ipv6 -0 "
                           "--packet -t --tcp -M --mptcp -S --sctp -u --udp -d --dccp -w "
                           "--raw -x --unix --tipc --vsock -Z --context -z --contexts -b "
                           "--bpf -E --events -H --no-header -O --oneline --tipcinfo "
                           "--tos --cgroup --inet-sockopt",
               .strings = "-f --family -A --query --socket"}},
    {.names = "pyright",
     .positionals = true,
     .doubleDash = false,
     .callback = pyrightIsDangerous,
     .flags = {.switches = "--outputjson --stats --verbose --version --dependencies "
                           "--warnings",
               .strings = "--project -p --pythonversion --pythonplatform --typeshedpath "
                          "--venvpath --level"}},
    {.names = "jq",
     .positionals = true,
     .doubleDash = true,
     .callback = jqIsDangerous,
     .flags = {.switches = "-n --null-input -R --raw-input -r --raw-output -j "
                           "--join-output -c --compact-output -M --monochrome-output -C "
                           "--color-output -S --sort-keys -s --slurp -e --exit-status "
                           "--tab --stream --seq --ascii-output -a --raw-output0 --args "
                           "--jsonargs --help --version",
               .strings = "--arg --argjson --indent"}},
    {.names = "find",
     .positionals = true,
     .doubleDash = true,
     .callback = findIsDangerous,
     .flags = {.switches = "-H -L -P -xdev -mount -depth -d -ignore_readdir_race "
                           "-noignore_readdir_race -daystart -follow -nouser -nogroup "
                           "-print -print0 -ls -prune -xattr -o -or -a -and -not -true "
                           "-false -quit",
               .strings = "-name -iname -path -ipath -regex -iregex -type -size -mtime "
                          "-mmin -atime -amin -ctime -cmin -newer -newermt -anewer "
                          "-cnewer -user -group -uid -gid -perm -links -inum -samefile "
                          "-maxdepth -mindepth -fstype -wholename -printf"}},
    {.names = "xargs",
     .positionals = false,
     .doubleDash = false,
     .flags = {.switches = "-0 -t -r -x",
               .numbers = "-n -P -L -s",
               .chars = "-d",
               .braces = "-I",
               .eof = "-E"}},
    {.names = "ip",
     .positionals = true,
     .doubleDash = true,
     .callback = ipIsDangerous},
    {.names = "ifconfig",
     .positionals = true,
     .doubleDash = true,
     .callback = ifconfigIsDangerous},
    {.names = "history",
     .positionals = true,
     .doubleDash = true,
     .callback = historyIsDangerous},
    {.names = "arch",
     .positionals = false,
     .doubleDash = true,
     .flags = {.switches = "-h --help"}},
    {.names = "cd",
     .positionals = true,
     .doubleDash = true,
     .flags = {.switches = "-L -P --help"}},
    {.names = "du",
     .positionals = true,
     .doubleDash = true,
     .flags = {.switches = "-a --all -c --total -h --human-readable -k -m -s --summarize "
                           "-x --one-file-system -L --dereference -P --no-dereference "
                           "--apparent-size --count-links --inodes --separate-dirs --help "
                           "--version",
               .strings = "-B --block-size --max-depth --time --time-style"}},
};

// Names that share a row share its flags: "rev -w 3" is accepted because fold, in the same row,
// uses "-w". The second operand of uniq names an output file, which no flag list can express, so
// that row depends on its callback. node and python take no operands: "python3 --version" passes,
// "python3 x.py" does not, and code given after "-c" or "-e" is refused because those flags are
// unlisted. The head and tail row does not list "-5"; the walk accepts that form for both by name.
constexpr ReadOnlyRowText kCommonRows[] = {
    {.names = "cat",
     .positionals = true,
     .doubleDash = true,
     .flags = {.switches = "-n --number -b --number-nonblank -s --squeeze-blank -v "
                           "--show-nonprinting -E --show-ends -T --show-tabs -A "
                           "--show-all --help --version"}},
    {.names = "ls",
     .positionals = true,
     .doubleDash = true,
     .flags = {.switches = "-a --all -A --almost-all -d --directory -F --classify -G "
                           "--no-group -h --human-readable -i --inode -l -n "
                           "--numeric-uid-gid -o -p -q --hide-control-chars -r --reverse "
                           "-R --recursive -U -x -1 --dereference "
                           "--group-directories-first --ignore-backups --quote-name "
                           "--show-control-chars --si --help --version",
               .strings = "--color --time --time-style --hide --width --format --sort "
                          "--indicator-style"}},
    {.names = "head tail",
     .positionals = true,
     .doubleDash = true,
     .flags = {.switches = "-q --quiet -v --verbose --help --version -f --follow",
               .numbers = "-n --lines -c --bytes -s --sleep-interval --pid"}},
    {.names = "wc",
     .positionals = true,
     .doubleDash = true,
     .flags = {.switches = "-c --bytes -m --chars -l --lines -L --max-line-length -w "
                           "--words --files0-from --help --version"}},
    {.names = "stat",
     .positionals = true,
     .doubleDash = true,
     .flags = {.switches = "-L --dereference -f --file-system --terse --cached --help "
                           "--version",
               // "-c" is the short form of --format and takes its text.
               .strings = "-c --format --printf -t"}},
    {.names = "file",
     .positionals = true,
     .doubleDash = true,
     .flags = {.switches = "--brief -b --mime -i --mime-type --mime-encoding --apple "
                           "--check-encoding -c --print0 -0 --help --version -v "
                           "--no-dereference -h --dereference -L --keep-going -k --list "
                           "-l --no-buffer -n --preserve-date -p --raw -r -s "
                           "--special-files --uncompress -z",
               .strings = "--exclude --exclude-quiet -f -F --separator --magic-file -m"}},
    {.names = "strings",
     .positionals = true,
     .doubleDash = true,
     .flags = {.switches = "-a --all -f -t --radix --encoding -o --include-all-whitespace "
                           "--help --version",
               .numbers = "--bytes -n"}},
    {.names = "uniq",
     .positionals = true,
     .doubleDash = true,
     .callback = uniqIsDangerous,
     .flags = {.switches = "-c --count -d --repeated -D --all-repeated -i --ignore-case "
                           "-u --unique-only -z --zero-terminated --help --version",
               .numbers = "-f --skip-fields -s --skip-chars -w --check-chars"}},
    {.names = "hexdump",
     .positionals = true,
     .doubleDash = true,
     .flags = {.switches = "-b -c -C -d -n -o -v --help --version",
               .strings = "-e -f -s"}},
    {.names = "od",
     .positionals = true,
     .doubleDash = true,
     .flags = {.switches = "-a -b -c -d -f -h -i -l -o -s -v -x --help --version",
               .strings = "-j -N -t -A"}},
    {.names = "nl",
     .positionals = true,
     .doubleDash = true,
     .flags = {.switches = "-p --help --version",
               .strings = "-b -d -f -h -i -l -n -s -v -w"}},
    {.names = "cut",
     .positionals = true,
     .doubleDash = true,
     .flags = {.switches = "-n --complement --only-delimited --help --version",
               .strings = "-b --bytes -c --characters -d --delimiter -f --fields "
                          "--output-delimiter"}},
    {.names = "paste",
     .positionals = true,
     .doubleDash = true,
     .flags = {.switches = "-s --serial --help --version",
               .strings = "-d --delimiters"}},
    {.names = "tr",
     .positionals = true,
     .doubleDash = true,
     .flags = {.switches = "-c -C --complement -d --delete -s --squeeze-repeats -t "
                           "--truncate-set1 --help --version"}},
    {.names = "column",
     .positionals = true,
     .doubleDash = true,
     .flags = {.switches = "-e -t -x -r -n -T -J --table --table-truncate --help "
                           "--version",
               .strings = "-c -s --table-columns --table-right --table-wrap --tree -o "
                          "--output-width --table-left --table-hide"}},
    {.names = "tac rev fold expand unexpand fmt comm cmp numfmt readlink",
     .positionals = true,
     .doubleDash = true,
     .flags = {.switches = "--help --version -s --spaces -a --all -f --canonicalize -m "
                           "--canonicalize-missing -e --canonicalize-existing -n "
                           "--no-newline",
               .strings = "-t --tabs -w --width -d --delimiter --format --from --to "
                          "--suffix"}},
    {.names = "diff",
     .positionals = true,
     .doubleDash = true,
     .flags = {.switches = "-q --brief -s --report-identical-files -r --recursive -N "
                           "--new-file -u --unified -c -p --text -a "
                           "--ignore-file-name-case -i --ignore-case -E "
                           "--ignore-tab-expansion -Z --ignore-trailing-space -b "
                           "--ignore-space-change -w --ignore-all-space -B "
                           "--ignore-blank-lines --strip-trailing-cr --help --version",
               .strings = "-U -C -F -I --ignore-matching-lines --color --label --width"}},
    {.names = "sleep which type expr test [ getconf seq tsort pr cal uptime id uname free df "
               "locale groups nproc basename dirname realpath",
     .positionals = true,
     .doubleDash = true,
     .flags = {.switches = "--help -h --version -V"}},
    {.names = "node python python3",
     .positionals = false,
     .doubleDash = true,
     .flags = {.switches = "-v --version"}},
    {.names = "zadivo",
     .positionals = false,
     .doubleDash = true,
     .flags = {.switches = "-h --help"}},
};


// Empty lists add nothing, so a row without flags gets an empty map and not a null pointer;
// validateReadOnlyInvocation dereferences the pointer without a test. Returning it as pointer to
// const keeps the specs that share the map from changing it.
std::shared_ptr<const readOnlyFlagMap> buildReadOnlyFlagMap(const ReadOnlyFlagLists& lists) {
  auto map = std::make_shared<readOnlyFlagMap>();
  // The order of these calls matters, because each overwrites the kinds set before it. If the
  // switches came last, a flag listed twice would become a switch, and its value would then be
  // judged as an operand.
  addReadOnlyFlags(*map, lists.switches, readOnlyFlagType::readOnlyFlagSwitch);
  addReadOnlyFlags(*map, lists.strings, readOnlyFlagType::readOnlyFlagString);
  addReadOnlyFlags(*map, lists.numbers, readOnlyFlagType::readOnlyFlagNumber);
  addReadOnlyFlags(*map, lists.chars, readOnlyFlagType::readOnlyFlagChar);
  addReadOnlyFlags(*map, lists.braces, readOnlyFlagType::readOnlyFlagBraces);
  addReadOnlyFlags(*map, lists.eof, readOnlyFlagType::readOnlyFlagEOF);
  return map;
}

// The reference is to a function-local static, so it stays valid while the program runs, and a
// copy of the pointer shares the same map. The first call builds all three maps, whichever one is
// asked for; the language lets only one thread do that set-up while others wait.
const std::shared_ptr<const readOnlyFlagMap>& sharedReadOnlyFlags(readOnlySharedFlags which) {
  static const std::shared_ptr<const readOnlyFlagMap> grep = buildReadOnlyFlagMap(kGrepFlagLists);
  static const std::shared_ptr<const readOnlyFlagMap> rg = buildReadOnlyFlagMap(kRgFlagLists);
  static const std::shared_ptr<const readOnlyFlagMap> fd = buildReadOnlyFlagMap(kFdFlagLists);
  switch (which) {
    case readOnlySharedFlags::grep:
      return grep;
    case readOnlySharedFlags::rg:
      return rg;
    case readOnlySharedFlags::fd:
      return fd;
    case readOnlySharedFlags::none:
      break;
  }
  // Reached with none, which no caller in these tables passes. The empty map keeps the result
  // non-null even then.
  static const std::shared_ptr<const readOnlyFlagMap> none = std::make_shared<const readOnlyFlagMap>();
  return none;
}

// Taking the array by reference lets N be deduced, so a new row needs no count to be changed. Each
// name gets its own copy of the spec, but the copies share one flag map: "head tail" gives two
// entries and one map.
template <size_t N>
readOnlySpecTable buildReadOnlyTable(const ReadOnlyRowText (&rows)[N]) {
  readOnlySpecTable table;
  for (const auto& row : rows) {
    ReadOnlyCommandSpec spec;
    // A shared row copies the pointer and not the map, so the grep entry and grepReadOnlyFlags
    // refer to one object.
    spec.flags = row.shared != readOnlySharedFlags::none ? sharedReadOnlyFlags(row.shared)
                                                          : buildReadOnlyFlagMap(row.flags);
    spec.allowPositionals = row.positionals;
    spec.respectsDoubleDash = row.doubleDash;
    spec.dangerousCallback = row.callback;
    std::string_view names = row.names;
    // For "fd fdfind" the first blank is at 2: "fd" is entered, three characters are dropped, and
    // "fdfind" is left, which has no blank and ends the loop. Two blanks in a row would enter an
    // empty name here, unlike in addReadOnlyFlags.
    while (!names.empty()) {
      const size_t blank = names.find(' ');
      // An entry that exists is not replaced, so if a name stood in two rows of one table the
      // earlier row would hold. Flags follow the opposite rule, where the later list wins.
      table.emplace(std::string(names.substr(0, blank)), spec);
      // Without this exit blank + 1 would wrap round to 0, nothing would be removed, and the loop
      // would not end.
      if (blank == std::string_view::npos) break;
      names.remove_prefix(blank + 1);
    }
  }
  return table;
}

}  // namespace

// Adds to what the map already holds, so several lists can be laid over one another. For "-e
// --regexp" the first blank is at 2: "-e" is stored, the rest becomes "--regexp", and that is
// stored as the last flag. An empty list leaves the map as it was.
void addReadOnlyFlags(readOnlyFlagMap& map, std::string_view list, readOnlyFlagType kind) {
  while (!list.empty()) {
    const size_t blank = list.find(' ');
    const std::string_view flag = list.substr(0, blank);
    // Skipping empty pieces makes doubled, leading or trailing blanks harmless, which helps where
    // a long list is joined from several literals.
    if (!flag.empty()) map.insert_or_assign(std::string(flag), kind);
    if (blank == std::string_view::npos) break;
    list.remove_prefix(blank + 1);
  }
}

// This accessor and the two after it return the very maps that the table rows point to, so a flag
// added to a list takes effect in both places. The references stay valid while the program runs.
const readOnlyFlagMap& grepReadOnlyFlags() { return *sharedReadOnlyFlags(readOnlySharedFlags::grep); }
const readOnlyFlagMap& rgReadOnlyFlags() { return *sharedReadOnlyFlags(readOnlySharedFlags::rg); }
const readOnlyFlagMap& fdReadOnlyFlags() { return *sharedReadOnlyFlags(readOnlySharedFlags::fd); }

// Searched by resolveReadOnlySpec only after the simple table has no row for the name.
const readOnlySpecTable& commonReadOnlySpecs() {
  static const readOnlySpecTable table = buildReadOnlyTable(kCommonRows);
  return table;
}

// Besides the lookup of rows, IsReadOnlyCommand asks this table whether a neutral command has a
// row of its own and must be judged by it.
const readOnlySpecTable& readOnlySimpleSpecs() {
  static const readOnlySpecTable table = buildReadOnlyTable(kSimpleRows);
  return table;
}

// Compares the whole name, so "/bin/echo" is not neutral. A neutral command without a simple row
// is passed over by IsReadOnlyCommand, but does not by itself make a line read-only.
bool IsNeutralShellCommand(std::string_view name) {
  // echo, true and false also have simple rows and are judged by them; printf and ":" have none,
  // so those two are the ones passed over.
  static constexpr std::array<std::string_view, 5> kNeutral = {"echo", "printf", "true", "false", ":"};
  for (auto n : kNeutral) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace quarn::bash
