#!/usr/bin/env bash
# Fails when a build file, script or test names a path outside the repository
# (a sibling folder such as ../shared, an absolute /work or /home path, or a
# path that climbs out of the source tree). The build and the tests read
# nothing outside the repository; this keeps it so.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# Build files and scripts, then every test source, data table and helper.
mapfile -t files < <(find . \( -name .git -o -name 'build*' -o -path ./tests/data \) -prune -o -type f \
  \( -name CMakeLists.txt -o -name '*.cmake' -o -path './scripts/*' -o -path './.ci/*' \
     -o -path './tests/*' -o -path './bench/*' -o -path './fuzz/*' \) \
  ! -path ./scripts/check-self-contained.sh ! -path './fuzz/corpus/*' -print | sort)

patterns=(
  '\.\./shared'                                 # the sibling data folder
  '(^|[^[:alnum:]_.])/(work|home|mnt|media)/'    # absolute paths into a workspace
  'SOURCE_DIR\}?"?\)?/\.\.(/|"|$|\))'           # ${PROJECT_SOURCE_DIR}/.. and the like
  'SOURCE_DIR[)]? *\+ *"/\.\.'                  # QORHS_SOURCE_DIR) + "/.."
  '(\$root|\$here)/\.\.'                         # scripts climbing out of the tree
)
status=0
for p in "${patterns[@]}"; do
  if hits=$(grep -nE -- "$p" "${files[@]}" 2>/dev/null); then
    echo "check-self-contained: a path outside the repository:" >&2
    echo "$hits" >&2
    status=1
  fi
done
if [ $status -eq 0 ]; then
  echo "check-self-contained: ${#files[@]} build and test files name no path outside the repository"
fi
exit $status
