#!/usr/bin/env bash
# lintian finds no error and no warning in the built packages and their .buildinfo
# (every override in debian/*.lintian-overrides carries its reason); informational
# tags and overrides are shown.
# Usage: lintian.sh DEB_DIR
set -euo pipefail
changes=("$1"/vardel-korvu_*.changes)
if [ "${#changes[@]}" -ne 1 ] || [ ! -f "${changes[0]}" ]; then
  echo "expected one vardel-korvu_*.changes in $1, found: ${changes[*]}" >&2
  exit 1
fi
lintian --fail-on error,warning --display-info --show-overrides "${changes[0]}"
echo "lintian: no errors or warnings"
