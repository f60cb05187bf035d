#!/usr/bin/env bash
# Runs scripts/check-format.sh, check-layers.sh and check-tidy.sh in copies of the sources made the way a user
# would meet them: an unpacked release (no .git), one with no sources at all, and a PATH without the clang
# tools or with tools that fail on their own. Each case names what the check must say.
#
#   test-checks.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "test-checks: $*" >&2; failures=$((failures + 1)); }
# The names of the clang tools the checks call on this release.
source "$source_dir/scripts/toolchain.sh"

# An unpacked release: the tracked files of the scripts and the sources, no git repository.
release=$work/release
mkdir -p "$release"
# From a git work tree its tracked files; from an unpacked release (no git repository) the folders as they are.
release_files() {
  if root=$(git -C "$source_dir" rev-parse --show-toplevel 2>/dev/null) && [ "$root" -ef "$source_dir" ]; then
    git -C "$source_dir" ls-files -z -- scripts src tests bench .clang-format .clang-tidy
  else
    (cd "$source_dir" && find scripts src tests bench .clang-format .clang-tidy -type f -print0)
  fi
}
release_files | (cd "$source_dir" && xargs -0 cp --parents -t "$release")
empty=$work/empty
mkdir -p "$empty"
cp -r "$release/scripts" "$empty/"

# A PATH with the programs the checks use but not the clang tools, and one whose clang tools fail without a
# word about any file.
bare=$work/bare-bin
mkdir -p "$bare"
for name in bash cat cut dirname find git grep mktemp nproc rm sed sort tr xargs; do
  ln -s "$(command -v "$name")" "$bare/$name"
done
broken=$work/broken-bin
mkdir -p "$broken"
printf '#!/bin/sh\necho "error: cannot open the configuration" >&2\nexit 1\n' >"$broken/$clang_format"
printf '#!/bin/sh\necho "Error while processing $5" >&2\nexit 1\n' >"$broken/$clang_tidy"
chmod +x "$broken"/*
# The tidy check needs compile commands; none of the broken tool's runs reads them.
mkdir -p "$work/build"
echo '[]' >"$work/build/compile_commands.json"

# name | folder | PATH | expected exit status | a text the output must hold | the check and its arguments.
# The output stays in $out for further looks.
check() {
  local name=$1 folder=$2 path=$3 code=$4 text=$5 script=$6 status=0
  shift 6
  out=$(cd / && PATH=$path "$folder/scripts/$script" "$@" 2>&1) || status=$?
  if [ "$status" != "$code" ]; then
    fail "$name: exit status $status, not $code: $out"
  elif ! grep -qF -- "$text" <<<"$out"; then
    fail "$name: no \"$text\" in: $out"
  fi
}

with_clang="$PATH"
check "layers in a release" "$release" "$with_clang" 0 "every include of " check-layers.sh
if grep -q "every include of 0 files" <<<"$out"; then fail "layers in a release: checked no file"; fi
check "layers with no sources" "$empty" "$with_clang" 1 "layers: no files to check" check-layers.sh
check "format with no sources" "$empty" "$with_clang" 1 "format: no files to check" check-format.sh
check "format without clang-format" "$release" "$bare" 1 "format: $clang_format is missing" check-format.sh
check "format with a failing clang-format" "$release" "$broken:$with_clang" 1 \
  "format: $clang_format failed without naming a file" check-format.sh
check "tidy without clang-tidy" "$release" "$bare" 1 "tidy: $clang_tidy is missing" check-tidy.sh "$work/build"
check "tidy with a failing clang-tidy" "$release" "$broken:$with_clang" 1 \
  "tidy: $clang_tidy failed without a finding" check-tidy.sh "$work/build"
check "tidy with no sources" "$empty" "$broken:$with_clang" 1 "tidy: no files to check" check-tidy.sh "$work/build"
if command -v "$clang_format" >/dev/null; then
  check "format in a release" "$release" "$with_clang" 0 "files match the checked-in style" check-format.sh
  if grep -q "^format: 0 files" <<<"$out"; then fail "format in a release: checked no file"; fi
fi

if ((failures)); then
  echo "test-checks: $failures case(s) failed" >&2
  exit 1
fi
echo "test-checks: every check fails with its reason where it cannot look"
