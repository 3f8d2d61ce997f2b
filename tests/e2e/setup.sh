#!/usr/bin/env bash
# Installs the Node.js packages of the end-to-end tests (the Minecraft client and
# server, the control-API contract validator and the OpenAPI linter), again whenever
# the lockfile has changed since the last install.
set -euo pipefail
cd "$(dirname "$0")"
stamp=node_modules/.installed-lock.json
if [ -f package-lock.json ] && ! cmp -s package-lock.json "$stamp" 2>/dev/null; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
fi
