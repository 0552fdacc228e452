#!/usr/bin/env bash
# Runs every test: installs what is missing, checks that every source is
# formatted as .clang-format says, builds the native, Windows,
# thread-safety, sanitizer and fuzz presets (a broken lock rule fails the
# thread-safety build and the clang check of the Windows sources), runs the
# native tests (also under TSan and under ASan with UBSan) and the durable
# call-log outbox's crash, full-disk and limit checks and a real Prometheus
# scrape of the operations listener, builds and checks
# the packages in build/packages/ (the Debian package is installed into a
# scratch root and started; the Windows installer and zip are checked, and
# the installer's round trip runs in the Wine run), a short fuzz run, the
# browser check of the monitor page and the Wine end-to-end run. Exits
# non-zero on the first failure.
#   CALLERID_SKIP_WINE=1    skip the Wine end-to-end run
#   CALLERID_SKIP_TSAN=1    skip the ThreadSanitizer build
#   CALLERID_SKIP_ASAN=1    skip the AddressSanitizer build
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${CALLERID_JOBS:-2}

step() { printf '\n=== %s ===\n' "$*"; }

step "setup"
scripts/setup.sh

step "format"
scripts/format.sh --check

step "REST documentation (docs/openapi.yaml and its examples)"
python3 scripts/check-api-docs.py

step "native build"
cmake --preset native >/dev/null
cmake --build --preset native -j "$jobs"

step "native tests"
ctest --preset native -j "$jobs" --timeout 120

step "durable call-log outbox: SIGKILL crash safety, full disk, limit"
python3 tests/outbox/harness_test.py
python3 tests/outbox/crash.py "$root/build/native"
python3 tests/outbox/disk.py "$root/build/native"

step "operations listener: a real Prometheus scrape"
python3 tests/ops/prometheus_scrape.py "$root/build/native"

step "Debian package"
tests/package/deb.sh "$root/build/native"

step "windows cross build"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
exe_type=$(file build/windows/bin/CallerIDService.exe)
echo "$exe_type"
grep -q 'PE32 executable.*Intel 80386' <<<"$exe_type"

step "windows packages (installer and zip)"
scripts/package-windows.sh build/windows

step "lock rules (clang thread-safety analysis)"
cmake --preset thread-safety >/dev/null
cmake --build --preset thread-safety -j "$jobs"
scripts/check-windows-locks.py build/windows

if [ "${CALLERID_SKIP_TSAN:-0}" != 1 ]; then
  step "ThreadSanitizer build and tests"
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j "$jobs"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --preset tsan -j "$jobs" --timeout 300
fi

if [ "${CALLERID_SKIP_ASAN:-0}" != 1 ]; then
  step "AddressSanitizer build and tests"
  cmake --preset asan >/dev/null
  cmake --build --preset asan -j "$jobs"
  UBSAN_OPTIONS="print_stacktrace=1" ctest --preset asan -j "$jobs" --timeout 300
fi

if [ -f tests/fuzz/CMakeLists.txt ]; then
  step "fuzz targets (short runs)"
  cmake --preset fuzz >/dev/null
  fuzzers=$(for f in tests/fuzz/*Fuzz.cpp; do basename "$f" .cpp; done)
  # shellcheck disable=SC2086
  cmake --build --preset fuzz -j "$jobs" --target $fuzzers
  for f in build/fuzz/tests/fuzz/*Fuzz; do
    [ -x "$f" ] || continue
    corpus="build/fuzz/corpus/$(basename "$f")"
    mkdir -p "$corpus"
    echo "fuzz: $(basename "$f")"
    "$f" -max_total_time="${CALLERID_FUZZ_SECONDS:-20}" -print_final_stats=0 "$corpus" 2>&1 | tail -n 2
  done
fi

if [ -x tests/browser/run.sh ]; then
  step "monitor page in headless Chromium"
  tests/browser/run.sh "$root/build/native"
fi

if [ "${CALLERID_SKIP_WINE:-0}" != 1 ] && [ -x tests/wine/run.sh ]; then
  step "Wine end-to-end"
  tests/wine/run.sh "$root/build/windows"
fi

step "all tests passed"
