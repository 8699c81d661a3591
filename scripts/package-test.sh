#!/usr/bin/env bash
# package-test.sh [build-dir]: builds libpavix without sanitizers, installs it into a temporary
# prefix and uses it the way a client does: the two examples built through find_package and
# pkg-config and run under pavix-vprobe, the SONAME and the installed renovo (through its
# symlink) checked; then builds the Debian packages, lists them, installs them with dpkg,
# runs the installed renovo under the virtual probes and removes them again (root only).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
start=$(date +%s)
elapsed() { echo "$(( $(date +%s) - start )) s"; }
build=${1:-build-pkg}
jobs=${PAVIX_JOBS:-$(nproc)}
work=$(mktemp -d /tmp/pavix-pkg-XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
scenario=$root/packaging/tests/demo-eeprom.scenario
fail() { echo "package test FAILED: $*"; exit 1; }
expect() {  # expect <what> <output> <needle>...
  local what=$1 out=$2; shift 2
  for n in "$@"; do grep -qF -- "$n" <<<"$out" || { echo "$out"; fail "$what: no '$n' in its output"; }; done
}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAVIX_SANITIZE=none \
  -DPAVIX_BUILD_TESTS=OFF -DPAVIX_BUILD_BENCHMARKS=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j "$jobs"
echo "package build done after $(elapsed)"

cmake --install "$build" --prefix "$prefix" >/dev/null
echo "--- installed tree"
(cd "$prefix" && find . | sort)
libdir=$(cd "$prefix" && ls -d lib*/*/libpavix.so.3 | grep -v "^lib/pavix/" | xargs -r dirname)
[ -n "$libdir" ] || fail "libpavix.so.3 not in a GNUInstallDirs libdir"
readelf -d "$prefix/$libdir/libpavix.so.3" | grep 'SONAME.*\[libpavix.so.3\]' >/dev/null || fail "SONAME is not libpavix.so.3"
readelf -d "$prefix/lib/pavix/renovo" | grep 'NEEDED.*\[libpavix.so.3\]' >/dev/null || fail "renovo does not ask for libpavix.so.3"
[ -L "$prefix/bin/renovo" ] || fail "bin/renovo is not a link"
[ "$(readlink -f "$prefix/bin/renovo")" = "$(readlink -f "$prefix/lib/pavix/renovo")" ] || fail "bin/renovo points elsewhere"
[ -f "$prefix/include/pavix/Pavix.h" ] || fail "no header"
vprobe=$prefix/lib/pavix/pavix-vprobe

# The installed renovo through its symlink: its library from its own folder, its data from
# the firmware folder beside its real path (LD_LIBRARY_PATH cleared so nothing else helps).
out=$(env -u LD_LIBRARY_PATH "$vprobe" --quiet "$scenario" -- "$prefix/bin/renovo" --device-list 2>&1) \
  || fail "installed renovo: $out"
echo "--- renovo --device-list (installed)"; echo "$out"
expect "installed renovo" "$out" "Morvane Firmware Updater" "Connected supported devices:" "FW Version 2.01"

# Client 1: find_package(pavix CONFIG), against the temporary prefix only.
cmake -S "$root/examples/list-probes" -B "$work/list" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/list" >/dev/null
out=$("$vprobe" --quiet "$scenario" -- "$work/list/list_probes" 2>&1) || fail "list_probes: $out"
echo "--- list_probes"; echo "$out"
expect "list_probes" "$out" "1: Tallvex3 CMSIS-DAP HID-TL3-000123" "id 04b4:f151  serial TL3-000123  family Tallvex3"

# Client 2: pkg-config.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
fwdir=$(pkg-config --variable=firmwaredir pavix)
[ -f "$fwdir/devdb.xml" ] || fail "pkg-config firmwaredir $fwdir has no devdb.xml"
cp -r "$root/examples/eeprom-power" "$work/eeprom"
make -s -C "$work/eeprom" CXX="${CXX:-c++}" >/dev/null
cp "$work/eeprom/eeprom_power" "$work/eeprom_power"
set +e
out=$("$vprobe" --quiet "$scenario" -- "$work/eeprom_power" 2>&1); rc=$?
set -e
echo "--- eeprom_power (exit $rc)"; echo "$out"
expect "eeprom_power" "$out" "opened " "target power on at 3300 mV" "EEPROM 0x50:" "target power off"
[ $rc -eq 0 ] || fail "eeprom_power exit $rc"
unset PKG_CONFIG_PATH
echo "install and example checks done after $(elapsed)"

# The Debian packages.
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/*.deb)
[ ${#debs[@]} -eq 2 ] || fail "expected two .deb files, got ${debs[*]}"
for d in "${debs[@]}"; do
  echo "--- $(basename "$d")"
  dpkg-deb -f "$d" Package Version Depends
  dpkg-deb -c "$d" | awk '{print $1, $6, $7, $8}'
done
lib_deb=$(ls "$build"/libpavix_*.deb); vp_deb=$(ls "$build"/pavix-vprobe_*.deb)
dpkg-deb -c "$lib_deb" | grep '\./usr/lib/udev/rules.d/70-pavix.rules' >/dev/null || fail "no udev rules in the package"
dpkg-deb -c "$lib_deb" | grep '\./usr/lib/pavix/firmware/devdb.xml' >/dev/null || fail "no devdb.xml in the package"
dpkg-deb -f "$vp_deb" Depends | grep -q 'umockdev' || fail "pavix-vprobe does not depend on umockdev"
# The maintainer scripts on a host without udevadm (containers, chroots): no failure.
mkdir "$work/nopath"
for step in "postinst configure" "postrm remove" "postrm purge"; do
  # shellcheck disable=SC2086
  env -i PATH="$work/nopath" /bin/sh "$root/packaging/debian/${step%% *}" ${step#* } \
    || fail "${step%% *} ${step#* } fails without udevadm"
done
if [ "$(id -u)" = 0 ] && command -v dpkg >/dev/null; then
  dpkg -i "$lib_deb" "$vp_deb" >/dev/null
  out=$(/usr/lib/pavix/pavix-vprobe --quiet "$scenario" -- renovo --device-list 2>&1) || {
    dpkg -r pavix-vprobe libpavix >/dev/null; fail "renovo from the package: $out"; }
  echo "--- renovo --device-list (from the package)"; echo "$out"
  dpkg -r pavix-vprobe libpavix >/dev/null
  dpkg -P libpavix >/dev/null
  expect "packaged renovo" "$out" "Connected supported devices:"
  [ ! -e /usr/lib/pavix/renovo ] && [ ! -e /usr/bin/renovo ] || fail "dpkg -r left files behind"
else
  echo "not root: dpkg -i/-r skipped"
fi
echo "package test passed after $(elapsed)"
