#!/usr/bin/env bash
# The packaged systemd unit: systemd-analyze verify has nothing to say about it, its
# exposure score stays at or below 2.0, its system-call filter lets through every call
# the relay engines make (the io_uring engine needs io_uring_setup, the splice engine
# pipe2 and splice), and removing the package stops the service.
# Usage: unit.sh DEB_DIR
set -euo pipefail
source "$(dirname "$0")/lib.sh"
unpack_deb "$1"
deb="$(find_deb "$1")"
unit="$scratch/root/lib/systemd/system/vardel-korvu.service"

# verify checks that ExecStart= and ExecReload= name executables of this machine:
# point them at the unpacked binary. The Documentation= man page is looked up in the
# unpacked tree.
mkdir "$scratch/unit"
sed -E "s#^(ExecStart|ExecReload)=/usr/bin/vardel-korvu( |\$)#\1=$scratch/root/usr/bin/vardel-korvu\2#" \
  "$unit" >"$scratch/unit/vardel-korvu.service"
grep -q "^ExecStart=$scratch/root/usr/bin/vardel-korvu\$" "$scratch/unit/vardel-korvu.service"
grep -q "^ExecReload=$scratch/root/usr/bin/vardel-korvu --check\$" "$scratch/unit/vardel-korvu.service"
# Unknown keys and bad values are warnings with exit status 0: any output fails.
if ! out="$(MANPATH="$scratch/root/usr/share/man" systemd-analyze verify \
              "$scratch/unit/vardel-korvu.service" 2>&1)" || [ -n "$out" ]; then
  printf 'systemd-analyze verify:\n%s\n' "$out" >&2
  exit 1
fi
echo "systemd-analyze verify: clean"

# The threshold is in tenths: 20 fails an exposure level above 2.0.
systemd-analyze security --no-pager --offline=true --threshold=20 "$unit" | tail -n 1

# The calls a filter must let through, expanded from the unit's own filter lines
# (allow lists first, then the ~ deny lists, as this unit writes them).
needed=(io_uring_setup io_uring_enter io_uring_register pipe2 splice setsockopt
        getsockopt socket accept4 connect recvfrom sendto shutdown fcntl epoll_wait)
expand() {
  local entry
  for entry in "$@"; do
    if [[ $entry == @* ]]; then
      # shellcheck disable=SC2046
      expand $(systemd-analyze --no-pager syscall-filter "$entry" | sed -n 's/^    \([^#]\)/\1/p')
    else
      printf '%s\n' "$entry"
    fi
  done
}
allow=() deny=()
while IFS= read -r value; do
  if [[ $value == ~* ]]; then
    read -ra words <<<"${value#\~}"; deny+=("${words[@]}")
  else
    read -ra words <<<"$value"; allow+=("${words[@]}")
  fi
done < <(sed -n 's/^SystemCallFilter=//p' "$unit")
allowed="$(if [ "${#allow[@]}" -gt 0 ]; then expand "${allow[@]}" | sort -u; fi)"
denied="$(if [ "${#deny[@]}" -gt 0 ]; then expand "${deny[@]}" | sort -u; fi)"
status=0
for call in "${needed[@]}"; do
  if { [ "${#allow[@]}" -gt 0 ] && ! grep -qx "$call" <<<"$allowed"; } || grep -qx "$call" <<<"$denied"; then
    echo "SystemCallFilter= blocks $call" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "SystemCallFilter= lets through: ${needed[*]}"

# dh_installsystemd --no-start drops the stop from the prerm as well, which would leave
# a relay running from a removed binary.
dpkg-deb -e "$deb" "$scratch/control"
if ! grep -q "deb-systemd-invoke stop 'vardel-korvu.service'" "$scratch/control/prerm" 2>/dev/null; then
  echo "the prerm does not stop vardel-korvu.service on removal" >&2
  status=1
fi
exit "$status"
