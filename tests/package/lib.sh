# Shared by the package checks: the relay's .deb in the directory given, unpacked
# into a scratch directory that is removed on exit.

# find_deb DIR: the path of the one vardel-korvu .deb in DIR (not the debug symbols).
find_deb() {
  local debs=("$1"/vardel-korvu_*.deb)
  if [ "${#debs[@]}" -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    echo "expected one vardel-korvu_*.deb in $1, found: ${debs[*]}" >&2
    return 1
  fi
  printf '%s\n' "${debs[0]}"
}

# unpack_deb DIR: sets $scratch (removed on exit) and unpacks the package into
# $scratch/root.
unpack_deb() {
  local deb
  deb="$(find_deb "$1")"
  scratch="$(mktemp -d)"
  trap 'rm -rf "$scratch"' EXIT
  dpkg-deb -x "$deb" "$scratch/root"
}
