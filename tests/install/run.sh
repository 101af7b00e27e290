#!/usr/bin/env bash
# Installs the library from the build tree into a temporary prefix, compiles
# each installed public header on its own and a small program against the
# prefix only, and runs the program.
# Usage: run.sh <build dir> <c++ compiler> [compile flags...]
# With FAKE_DIREDIZAR naming the fake server program, examples/consumer.cpp
# is built the same way and run against it.
set -euo pipefail
build=$1 cxx=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" --component quarn >/dev/null
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
read -r -a cflags <<<"$(pkg-config --cflags quarn)"
# Plain --libs: the static library's own needs are in Requires.
read -r -a libs <<<"$(pkg-config --libs quarn)"
[ -x "$prefix/bin/qrn" ] || { echo "cmake --install installed no bin/qrn"; exit 1; }
# The sandbox's seccomp step, found beside qrn.
[ -x "$prefix/bin/qrn-sandbox-seccomp" ] || { echo "cmake --install installed no bin/qrn-sandbox-seccomp"; exit 1; }

# One translation unit per public header, compiled in parallel.
find "$prefix/include/quarn" -path "$prefix/include/quarn/core" -prune -o -name '*.h' -print |
  sed "s|^$prefix/include/||" | sort |
  xargs -P 4 -I{} sh -c 'h=$1; shift; printf "#include \"%s\"\n" "$h" |
    "$0" -std=c++23 -fsyntax-only "$@" -x c++ - || { echo "header $h does not compile alone"; exit 255; }' \
    "$cxx" {} "${cflags[@]}" "$@"

"$cxx" -std=c++23 "$@" "${cflags[@]}" "$here/consumer.cpp" -o "$prefix/consumer" "${libs[@]}"
out=$("$prefix/consumer")
want='{"message":{"content":"hi","role":"user"},"session_id":"s1","type":"user"}'
if [[ "$out" != "$want" ]]; then
  echo "consumer wrote: $out"
  echo "expected:       $want"
  exit 1
fi

if [[ -n "${FAKE_DIREDIZAR:-}" ]]; then
  "$cxx" -std=c++23 "$@" "${cflags[@]}" "$here/../../examples/consumer.cpp" -o "$prefix/example" "${libs[@]}"
  out=$("$here/with_fake_server.sh" "$FAKE_DIREDIZAR" "$prefix/example" "hello")
  if [[ "$out" != "Hello from the fake server." ]]; then
    echo "examples/consumer.cpp printed: $out"
    exit 1
  fi
fi
