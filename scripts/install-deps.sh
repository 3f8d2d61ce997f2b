#!/usr/bin/env bash
# Installs the Debian 12 packages the relay needs to build, run and test.
# Idempotent: packages already present are left alone. Uses sudo when not root.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ca-certificates
  libboost1.81-dev libcurl4-openssl-dev libssl-dev libtomlplusplus-dev nlohmann-json3-dev
  libpcre2-dev libtbb-dev liburing-dev uuid-dev zlib1g-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # The benchmark's peers (bench/run.sh; its smoke mode runs with the tests).
  haproxy nginx libnginx-mod-stream
  # ...and its scrape of the metrics page.
  curl
  # The Debian package (make deb) and its checks: lintian, systemd-analyze.
  debhelper dpkg-dev lintian systemd
  # The configuration schema's tests validate TOML files with Debian's Python; the
  # Kubernetes manifests' check reads YAML.
  python3 python3-jsonschema python3-yaml
  # The metrics tests check the exposition and the example alert rules with
  # promtool and scrape the relay with a Prometheus server of their own.
  prometheus
)
# Node.js drives the end-to-end tests. A machine may already carry a Node.js build
# that bundles npm (and conflicts with Debian's npm package): only add what is missing.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
if [ "${WITH_FUZZ:-0}" = 1 ]; then
  packages+=(clang)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "installing: ${missing[*]}"
# HAProxy, nginx and Prometheus are only run by the benchmark and the tests, on ports
# of their own: keep their packages from starting system services on installation (a policy that denies
# service starts, in place only while apt runs, and only if the machine has none).
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  trap '$SUDO rm -f "$policy"' EXIT
fi
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
