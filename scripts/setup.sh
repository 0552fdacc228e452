#!/usr/bin/env bash
# Installs what the build, the tests and the demo need on a fresh Debian 12
# machine. Each package is installed only when missing; safe to run again.
#   --demo   only what scripts/run.sh needs: the native build (its configure
#            step wants GoogleTest) and python3 for the recording server; no
#            cross compiler, Wine, clang or browser
set -euo pipefail

need=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

want() {
  for p in "$@"; do have_pkg "$p" || need+=("$p"); done
}

install_needed() {
  [ ${#need[@]} -gt 0 ] || return 0
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  case " ${need[*]} " in
    *":i386 "*) $SUDO dpkg --add-architecture i386 ;;
  esac
  echo "setup: installing ${need[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${need[@]}"
}

if [ "${1:-}" = --demo ]; then
  want cmake ninja-build g++ libgtest-dev libgmock-dev libcurl4-openssl-dev libssl-dev pkg-config python3
  install_needed
  exit 0
fi

want cmake ninja-build g++ libgtest-dev libgmock-dev libcurl4-openssl-dev libssl-dev pkg-config curl python3 file \
     g++-mingw-w64-i686 mingw-w64-i686-dev clang clang-format libclang-rt-14-dev nsis zip
# scripts/check-api-docs.py: the OpenAPI file parses and its examples match.
want python3-yaml python3-jsonschema
# The operations listener's metrics page is checked with promtool.
want prometheus
if [ "${CALLERID_SETUP_MINIMAL:-0}" != 1 ]; then
  want wine wine64 wine32:i386 chromium wrk nginx-light procps iproute2
  # The Debian package: its dependencies (dpkg-shlibdeps) and the unit's checks.
  want dpkg-dev systemd
fi

install_needed
