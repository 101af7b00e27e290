/*
 * Holds a bash script as text and writes it out as an executable file, so that a test can start it
 * in place of pwsh. The script reads the command line, strips the wrapper's own lines from what it
 * was given, interprets the rest statement by statement and reports through the status file.
 */
#include "support/fake_pwsh.h"

#include <sys/stat.h>

#include <fstream>

namespace quarn::testing {

namespace {

// The last matching Out-File line gives the status path, with doubled single quotes reduced to
// one. A "status N" line decides the reported code; otherwise a successful last statement gives 0,
// then a nonzero "native" code applies, else 1. So "native 3" alone reports 3, but followed by
// "Write-Output x" it reports 0. The process itself still exits 0 after writing the file; only an
// "exit" line ends it earlier, before that write.
constexpr std::string_view kFakePwsh = R"FAKE(#!/bin/bash
script=""
args=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    -Command) script="$2"; shift 2 ;;
    -EncodedCommand) script="$(printf '%s' "$2" | base64 -d | iconv -f UTF-16LE -t UTF-8)"; shift 2 ;;
    *) shift ;;
  esac
done
status_path="$(printf '%s\n' "$script" | sed -n "s/.*Out-File -FilePath '\(.*\)' -Encoding utf8 -NoNewline -ErrorAction Stop\$/\1/p" | tail -n 1)"
status_path="${status_path//\'\'/\'}"
if [ -n "$FAKE_PWSH_LOG" ]; then
  joined="$(IFS='|'; printf '%s' "${args[*]}")"
  printf 'argv: %s\n' "${joined//$'\n'/\\n}" >> "$FAKE_PWSH_LOG"
  if [ -z "$status_path" ] || [ ! -e "$status_path" ]; then before=missing
  elif [ -s "$status_path" ]; then before=full
  else before=empty; fi
  printf 'status-before: %s\n' "$before" >> "$FAKE_PWSH_LOG"
  printf 'pid: %s\n' "$$" >> "$FAKE_PWSH_LOG"
fi
user="$(printf '%s\n' "$script" | sed -e '/^\$__quarn_succeeded = \$?$/,$d' -e '/^try { \$OutputEncoding/d' -e 's/; /\n/g')"
succeeded=1
native=""
reported=""
while IFS= read -r line || [ -n "$line" ]; do
  for st in "$line"; do
    st="${st#"${st%%[![:space:]]*}"}"
    st="${st%"${st##*[![:space:]]}"}"
    [ -z "$st" ] && continue
    word="${st%% *}"
    rest=""
    [ "$word" != "$st" ] && rest="${st#* }"
    case "$word" in
      \$ExecutionContext.SessionState.LanguageMode) echo "constrained language"; succeeded=1 ;;
      Write-Output) echo "$rest"; succeeded=1 ;;
      Write-Error) echo "$rest" >&2; succeeded=0 ;;
      exit) exit "${rest:-0}" ;;
      status) reported="$rest"; succeeded=1 ;;
      native) native="$rest"; [ "$rest" = 0 ] && succeeded=1 || succeeded=0 ;;
      Start-Sleep|sleep) sleep "${rest##* }"; succeeded=1 ;;
      ticks) n="${rest%% *}"; ms="${rest##* }"
        for ((i = 0; i < n; i++)); do echo "tick $i"; sleep "$(printf '%d.%03d' $((ms / 1000)) $((ms % 1000)))"; done
        succeeded=1 ;;
      bytes) head -c "$rest" /dev/zero | tr '\0' x; succeeded=1 ;;
      daemon) sleep "$rest" & succeeded=1 ;;
      Set-Location|cd) cd "$rest" || succeeded=0 ;;
      Get-Date) date; succeeded=1 ;;
      New-Item) : > "$rest"; succeeded=1 ;;
      *) echo "$word : The term '$word' is not recognized" >&2; succeeded=0 ;;
    esac
  done
done <<< "$user"
if [ -n "$reported" ]; then code="$reported"
elif [ "$succeeded" = 1 ]; then code=0
elif [ -n "$native" ] && [ "$native" != 0 ]; then code="$native"
else code=1; fi
if [ -n "$status_path" ]; then
  printf '{"exitCode":%s,"finalCwd":"%s"}' "$code" "$PWD" > "$status_path"
fi
exit 0
)FAKE";

}  // namespace

std::string WriteFakePwsh(const std::string& directory, std::string_view name) {
  const std::string path = directory + "/" + std::string(name);
  {
    // The inner scope closes the stream, so the whole script is on disk before the caller can
    // start it; Linux refuses to execute a file still open for writing.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << kFakePwsh;
  }
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace quarn::testing
