# Sourced by the cross-build scripts. ensure_packages LABEL PACKAGE... installs the Debian
# packages given, as root or through sudo. When they cannot be installed, CI (CI=true) fails;
# anywhere else the function prints that LABEL is skipped and returns 1.
ensure_packages() {
  local label=$1
  shift
  [ $# -gt 0 ] || return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1; then sudo=(sudo); fi
  local started=$SECONDS
  if command -v apt-get >/dev/null 2>&1 &&
    "${sudo[@]}" apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "$@" >/dev/null; then
    echo "$label: installed $* in $((SECONDS - started)) s"
    return 0
  fi
  if [ "${CI:-}" = true ]; then
    echo "$label: FAILED, cannot install $*" >&2
    exit 1
  fi
  echo "$label: skipped, cannot install $*"
  return 1
}
