#!/usr/bin/env bash
# Builds the Windows packages from a `windows` preset build and checks them:
#   build/packages/CallerIDService-<version>-setup.exe   the installer
#   build/packages/CallerIDService-<version>-win32.zip   the plain files
#   scripts/package-windows.sh [windows-build-dir]   (default: build/windows)
# Needs makensis (Debian package nsis), zip, iconv, file and python3 (which
# reads the zip back for the checks).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(cd "${1:-build/windows}" && pwd)
bin=$build/bin
for f in CallerIDService.exe DllOrvaneCaller.dll; do
  [ -f "$bin/$f" ] || { echo "package-windows: missing $bin/$f (cmake --build --preset windows)" >&2; exit 1; }
done
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "package-windows: no project version in $build/CMakeCache.txt" >&2; exit 1; }

out=$root/build/packages
mkdir -p "$out"
setup=$out/CallerIDService-$version-setup.exe
zipfile=$out/CallerIDService-$version-win32.zip

makensis -V2 -NOCD -WX \
  "-DVERSION=$version" "-DBINDIR=$bin" "-DSCENARIO=$root/devicesim/scenarios/demo.sim" \
  "-DOUTFILE=$setup" packaging/windows/installer.nsi

# The zip: one top folder, text files with Windows line ends.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
top=CallerIDService-$version-win32
mkdir "$stage/$top"
cp "$bin/CallerIDService.exe" "$stage/$top/"
cp docs/sample-settings.reg "$stage/$top/sample-settings.reg"
if [ -f docs/sample-settings-utf8.reg ]; then
  cp docs/sample-settings-utf8.reg "$stage/$top/sample-settings-utf8.reg"
else
  iconv -f UTF-16 -t UTF-8 docs/sample-settings.reg >"$stage/$top/sample-settings-utf8.reg"
fi
sed 's/$/\r/' packaging/windows/README-windows.txt >"$stage/$top/README-windows.txt"
rm -f "$zipfile"
(cd "$stage" && zip -q -X -r "$zipfile" "$top")

# Checks: what a user would get.
setup_type=$(file -b "$setup")
echo "$(basename "$setup"): $setup_type"
case "$setup_type" in
  *"PE32 executable"*"Intel 80386"*"Nullsoft Installer"*) ;;
  *) echo "package-windows: $setup is not a 32-bit NSIS installer" >&2; exit 1 ;;
esac
python3 - "$zipfile" "$top" <<'PY'
import sys, zipfile
path, top = sys.argv[1:]
want = {f"{top}/{n}" for n in ("CallerIDService.exe", "sample-settings.reg",
                                "sample-settings-utf8.reg", "README-windows.txt")}
with zipfile.ZipFile(path) as z:
    bad = z.testzip()
    names = {n for n in z.namelist() if not n.endswith("/")}
    utf16 = z.read(f"{top}/sample-settings.reg")
    utf8 = z.read(f"{top}/sample-settings-utf8.reg")
    exe = z.read(f"{top}/CallerIDService.exe")
errors = []
if bad: errors.append(f"corrupt member {bad}")
if names != want: errors.append(f"files {sorted(names)}, expected {sorted(want)}")
if not utf16.startswith(b"\xff\xfe"): errors.append("sample-settings.reg is not UTF-16LE with BOM")
def settings(text):
    # The values, not the comments (each file says which copy it is) nor the line ends.
    return [l for l in text.lstrip("\ufeff").replace("\r\n", "\n").split("\n")
            if l.strip() and not l.startswith(";")]
if settings(utf16[2:].decode("utf-16-le")) != settings(utf8.decode("utf-8")):
    errors.append("the UTF-8 and UTF-16 settings samples hold different settings")
if not exe.startswith(b"MZ"): errors.append("CallerIDService.exe is not an executable")
if errors:
    sys.exit("package-windows: " + "; ".join(errors))
print(f"{path.rsplit('/', 1)[-1]}: {len(names)} files: " + ", ".join(sorted(n.split('/', 1)[1] for n in names)))
PY
