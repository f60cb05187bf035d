# Sourced by the scripts that install or call the C++ tools: which versions this checkout uses on the Debian
# release at hand. Sets
#   clang_version   the compiler, its sanitizer runtime and symbolizer: the release's own clang (16 on Debian 12,
#                   the one the code grew up with; 19 on Debian 13, which has no 16)
#   format_version  clang-format on every release: 19, which Debian 12 carries as well. Its output changes from
#                   one version to the next, so the format check judges by one version everywhere.
#   tidy_version    clang-tidy on every release: 19, for the same reason. Each version brings checks of its own
#                   and finds other things, so the tidy check, like the format check, judges by one version.
# and the commands clang_format, clang_tidy and llvm_symbolizer. On another release clang_version is empty
# (scripts/bootstrap.sh then says so and stops).

format_version=19
case "$(. /etc/os-release 2>/dev/null && echo "${ID:-}:${VERSION_CODENAME:-}")" in
  debian:bookworm) clang_version=16 ;;
  debian:trixie) clang_version=19 ;;
  *) clang_version= ;;
esac
tidy_version=19
clang_format=clang-format-$format_version
clang_tidy=clang-tidy-$tidy_version
llvm_symbolizer=/usr/bin/llvm-symbolizer-$clang_version
