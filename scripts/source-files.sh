# Sourced by the checks: the repository's files that match git pathspecs such as 'src/*.cpp' (which also
# match files in subfolders). In a git work tree they are the tracked files; in an unpacked release, which has
# no git repository, the same folders are searched instead. A check must never pass on a list it could not
# make, so an empty list or a failing listing ends the calling script with the reason.
#
#   source "$top/scripts/source-files.sh"
#   source_files CHECK files 'src/*.cpp' 'src/*.h'   # sets the array "files"

# Prints the matching files, one a line, relative to $top.
list_source_files() {
  local root
  if root=$(git -C "$top" rev-parse --show-toplevel 2>/dev/null) && [ "$root" -ef "$top" ]; then
    git -C "$top" ls-files -- "$@"
    return
  fi
  local spec dir name
  for spec in "$@"; do
    dir=${spec%%/*}
    name=${spec#*/}
    [ -d "$top/$dir" ] || continue
    (cd "$top" && find "$dir" -type f -name "$name")
  done | sort -u
}

# Sets the array named by $2 to the files matching the remaining pathspecs, or ends the script (whose
# messages start with $1) when the listing fails or finds nothing.
source_files() {
  local check=$1 into=$2 listing
  shift 2
  if ! listing=$(list_source_files "$@"); then
    echo "$check: could not list the files to check ($*)" >&2
    exit 1
  fi
  if [ -z "$listing" ]; then
    echo "$check: no files to check under $top ($*): nothing was checked" >&2
    exit 1
  fi
  mapfile -t "$into" <<<"$listing"
}

# Ends the script when `tool` is not on the PATH.
require_tool() {
  local check=$1 tool=$2
  if ! command -v "$tool" >/dev/null; then
    echo "$check: $tool is missing (scripts/bootstrap.sh installs it): nothing was checked" >&2
    exit 1
  fi
}
