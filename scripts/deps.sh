#!/usr/bin/env bash
# Installs the Debian packages of scripts/packages.txt that are not installed
# yet; with --run only those that building and running qrn needs (no test or
# bench ones).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
only_run=0
[ "${1:-}" != "--run" ] || only_run=1
missing=()
while read -r pkg purpose _; do
  pkg=${pkg%%#*}
  [ -n "$pkg" ] || continue
  if [ "$only_run" -eq 1 ] && [ -n "${purpose:-}" ]; then continue; fi
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done < "$here/packages.txt"
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi
