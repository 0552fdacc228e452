#!/usr/bin/env bash
# Formats the C++ sources with the project's .clang-format.
#   scripts/format.sh           rewrites the files in place
#   scripts/format.sh --check   changes nothing; lists what differs and
#                               exits non-zero when anything does
set -euo pipefail
cd "$(dirname "$0")/.."
mode=(-i)
done=formatted
if [ "${1:-}" = --check ]; then mode=(--dry-run --Werror); done=checked; fi
# The tracked sources in a checkout; every source under the tree otherwise.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
else
  mapfile -t files < <(find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.h' \) -print)
fi
clang-format --version
clang-format "${mode[@]}" "${files[@]}"
echo "format: ${#files[@]} files $done"
