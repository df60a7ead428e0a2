#!/usr/bin/env bash
# The tree's C++ in the project's style (.clang-format at the root).
#   bash scripts/format.sh           rewrites every file that differs
#   bash scripts/format.sh --check   lists them and fails instead (CI)
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || bash scripts/setup.sh
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = "--check" ]; then
    bad=()
    for f in "${files[@]}"; do
        clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
    done
    if [ ${#bad[@]} -gt 0 ]; then
        printf 'format: not in the project style (bash scripts/format.sh rewrites them):\n' >&2
        printf '  %s\n' "${bad[@]}" >&2
        exit 1
    fi
    echo "format: ${#files[@]} files in the project style"
else
    clang-format -i "${files[@]}"
fi
