#!/usr/bin/env bash
# Fails when a source file under src/ includes a header from a folder of a higher layer, or from a sibling of
# its own layer. The layers, lowest first (docs/architecture.md draws them):
#
#   log → rt → sys → net, stack, update → engine → app → helper, shell
#
# A folder may include its own headers and those of any lower layer. Siblings (net, stack and update; helper
# and shell) stay independent of each other, so that each can be read, tested and replaced alone. Platform
# logic stays in its platform's folder (see the end).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/source-files.sh"
source_files layers files 'src/*.cpp' 'src/*.h'
cd "$top/src"

declare -A layer=([log]=0 [rt]=1 [sys]=2 [net]=3 [stack]=3 [update]=3 [engine]=4 [app]=5 [helper]=6 [shell]=6)

failures=0
while IFS= read -r file; do
  folder=${file%%/*}
  own=${layer[$folder]:-}
  if [ -z "$own" ]; then
    echo "layers: src/$file is in a folder with no layer (add it to scripts/check-layers.sh and docs/architecture.md)" >&2
    failures=$((failures + 1))
    continue
  fi
  while IFS=: read -r line target; do
    included=${target%%/*}
    [ "$included" = "$folder" ] && continue
    theirs=${layer[$included]:-}
    [ -z "$theirs" ] && continue # a header beside this file, not a project folder
    if ((theirs >= own)); then
      echo "layers: src/$file:$line includes \"$target\" ($included is not below $folder)" >&2
      failures=$((failures + 1))
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
    sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1:\2/' || true)
done < <(printf '%s\n' "${files[@]#src/}")

# Platform logic lives in a folder named for its platform (src/<module>/linux/, src/<module>/windows/). A
# neutral file names no platform's namespace or log target and includes no platform folder's header.
platform='(linux|windows)'
while IFS= read -r file; do
  case "/$file" in */linux/* | */windows/*) continue ;; esac
  while IFS=: read -r line text; do
    echo "layers: src/$file:$line is platform logic in a neutral folder (${text#"${text%%[![:space:]]*}"}): move it to a platform folder" >&2
    failures=$((failures + 1))
  done < <(grep -nE "namespace[[:space:]]+${platform}[[:alnum:]_]*|\"[^\"]*::${platform}::|#[[:space:]]*include[[:space:]]*\"[a-z]+/${platform}/" "$file" || true)
done < <(printf '%s\n' "${files[@]#src/}")

if ((failures)); then
  echo "layers: $failures include(s) against the layering" >&2
  exit 1
fi
echo "layers: every include of ${#files[@]} files under src/ goes to its own folder or a lower layer"
