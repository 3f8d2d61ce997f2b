#!/usr/bin/env bash
# Installs the Node.js packages the end-to-end tests drive the relay with.
set -euo pipefail
cd "$(dirname "$0")"
if [ -f package-lock.json ] && [ ! -d node_modules ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
