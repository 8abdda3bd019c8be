#!/usr/bin/env bash
# Prepares what a Windows build of the extension needs from CPython, in the folder given
# (default build/python-windows-sdk), laid out as in a Windows installation of the interpreter:
#   include/                 CPython's headers with its Windows pyconfig.h (PC/pyconfig.h)
#   libs/libpython3.dll.a    import library of python3.dll, the DLL of the stable ABI
# Both come from Debian's source package of the interpreter this machine runs, fetched with
# apt-get through a private package list (deb-src entries for the Debian archive that apt
# already uses), so the machine's own apt setup stays as it is. The import library is made
# with dlltool from the stable ABI's export list in the same source (PC/python3dll.c).
# Needs: python3, apt-get, tar, x86_64-w64-mingw32-dlltool. Exits non-zero when it cannot.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=${1:-build/python-windows-sdk}
[ -f "$out/include/Python.h" ] && [ -f "$out/libs/libpython3.dll.a" ] && exit 0
fail() {
  echo "python-windows-sdk: $*" >&2
  exit 1
}

package=python$(python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
archive=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(LABEL)' 2>/dev/null |
  awk -v release="$codename" '$2 == release && $3 == "Debian" { print $1; exit }')
[ -n "$archive" ] || fail "no Debian archive for '$codename' in apt's lists"

work=$out/download
rm -rf "$work" && mkdir -p "$work/lists/partial"
echo "deb-src $archive $codename main" >"$work/sources.list"
apt_private=(-o "Dir::Etc::SourceList=$(pwd)/$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$(pwd)/$work/lists" -o Debug::NoLocking=1 -qq)
apt-get "${apt_private[@]}" update || fail "cannot read the source list of $archive"
(cd "$work" && apt-get "${apt_private[@]}" source --download-only "$package" >/dev/null 2>&1) ||
  fail "cannot download the source package $package"
tarball=$(compgen -G "$work/${package}_*.orig.tar.*" | head -n 1) || fail "no source tarball of $package"

tar -xf "$tarball" -C "$work" --wildcards '*/Include/*' '*/PC/pyconfig.h' '*/PC/python3dll.c' ||
  fail "$tarball lacks Include/, PC/pyconfig.h or PC/python3dll.c"
source_dir=$(compgen -G "$work/Python-*" | head -n 1)
rm -rf "$out/include" "$out/libs" && mkdir -p "$out/include" "$out/libs"
cp -r "$source_dir/Include/." "$out/include/"
cp "$source_dir/PC/pyconfig.h" "$out/include/"
{
  echo "LIBRARY python3.dll"
  echo "EXPORTS"
  sed -n 's/^EXPORT_FUNC(\(.*\))$/    \1/p' "$source_dir/PC/python3dll.c"
  sed -n 's/^EXPORT_DATA(\(.*\))$/    \1 DATA/p' "$source_dir/PC/python3dll.c"
} >"$out/libs/python3.def"
x86_64-w64-mingw32-dlltool -d "$out/libs/python3.def" -D python3.dll -l "$out/libs/libpython3.dll.a"
rm -rf "$work"
echo "python-windows-sdk: CPython $(basename "$source_dir" | sed 's/Python-//') headers and python3.dll import library ($(grep -c '^    ' "$out/libs/python3.def") exports) in $out"
