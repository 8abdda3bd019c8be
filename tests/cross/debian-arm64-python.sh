#!/usr/bin/env bash
# Unpacks Debian's 64-bit Arm CPython (python3.11:arm64 and every package it depends on) into
# a sysroot, for running Arm64 wheels under qemu-user, with the C++ runtime that numpy's
# wheels need (ours need none):
#
#   bash tests/cross/debian-arm64-python.sh SYSROOT
#   SYSROOT/usr/bin/python3.11-qemu ...     (qemu-aarch64 -L SYSROOT SYSROOT/usr/bin/python3.11 ...)
#
# apt runs with a configuration of its own (state, lists and cache under SYSROOT.apt/, only
# the Debian sources the system already uses, for arm64 alone), so the system gets no arm64
# architecture and no package installed: the .deb files are unpacked with `dpkg -x`.
# A sysroot that was completed before is kept. Exit status 2: the packages could not be had.
set -euo pipefail
sysroot=$(realpath -m "$1")
apt_dir=$sysroot.apt
interpreter=python3.11
packages=("$interpreter" libstdc++6)
stamp=$sysroot/.complete

[ "$(cat "$stamp" 2>/dev/null)" = "${packages[*]}" ] && exit 0
command -v apt-get >/dev/null 2>&1 || { echo "debian-arm64-python: no apt-get here" >&2; exit 2; }

# The sources: those of the system's own Debian releases, one line each, restricted to arm64.
# `apt-cache policy` names each index with its origin, whatever format the system's files use.
rm -rf "$sysroot" "$apt_dir"
mkdir -p "$apt_dir"/state/lists/partial "$apt_dir"/cache/archives/partial "$apt_dir"/parts
: >"$apt_dir/status"
debian_sources() {
  apt-cache policy | awk '
    $1 ~ /^[0-9]+$/ && $2 ~ /:\/\// && $NF == "Packages" { site = $2; split($3, where, "/"); next }
    $1 == "release" && site != "" && $2 ~ /(^|,)o=Debian(,|$)/ { print "deb [arch=arm64] " site " " where[1] " " where[2] }
    { site = "" }' | sort -u
}
debian_sources >"$apt_dir/sources.list"
if [ ! -s "$apt_dir/sources.list" ]; then
  # A new machine may not have read its package lists yet.
  sudo=()
  if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1; then sudo=(sudo); fi
  "${sudo[@]}" apt-get update -qq || true
  debian_sources >"$apt_dir/sources.list"
fi
if [ ! -s "$apt_dir/sources.list" ]; then
  echo "debian-arm64-python: the system uses no Debian package source" >&2
  exit 2
fi

apt=(apt-get -q -o Dir::State="$apt_dir/state" -o Dir::State::status="$apt_dir/status"
  -o Dir::Cache="$apt_dir/cache" -o Dir::Etc::sourcelist="$apt_dir/sources.list"
  -o Dir::Etc::sourceparts="$apt_dir/parts" -o Dir::Etc::preferencesparts="$apt_dir/parts"
  -o APT::Architecture=arm64 -o APT::Architectures=arm64 -o Acquire::Languages=none
  -o APT::Sandbox::User=root -o Debug::NoLocking=1)
if ! "${apt[@]}" update >"$apt_dir/update.log" 2>&1 ||
  ! "${apt[@]}" install -y --download-only --no-install-recommends "${packages[@]}" >"$apt_dir/download.log" 2>&1; then
  echo "debian-arm64-python: could not download ${packages[*]} for arm64 (see $apt_dir/*.log)" >&2
  exit 2
fi

mkdir -p "$sysroot"
for deb in "$apt_dir"/cache/archives/*.deb; do
  dpkg -x "$deb" "$sysroot"
done
# Debian's usrmerge: the loader and libraries are looked up through /lib.
for dir in bin lib sbin; do
  [ -e "$sysroot/$dir" ] || ln -s "usr/$dir" "$sysroot/$dir"
done
rm -rf "$apt_dir/cache/archives"
[ -x "$sysroot/usr/bin/$interpreter" ] || { echo "debian-arm64-python: no $interpreter in $sysroot" >&2; exit 2; }

# The interpreter as programs see it: its sys.executable is this wrapper (qemu gives the guest
# the wrapper's path as argv[0]), so the subprocesses and `spawn` children it starts run under
# qemu too, and its sys.prefix is the sysroot's /usr.
cat >"$sysroot/usr/bin/$interpreter-qemu" <<EOF
#!/bin/sh
sysroot=\$(cd "\$(dirname "\$0")/../.." && pwd)
exec qemu-aarch64 -L "\$sysroot" -0 "\$0" "\$sysroot/usr/bin/$interpreter" "\$@"
EOF
chmod +x "$sysroot/usr/bin/$interpreter-qemu"
echo "${packages[*]}" >"$stamp"
