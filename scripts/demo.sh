#!/usr/bin/env bash
# Installs, builds and runs renovo against the built-in virtual probes
# (scripts/scenarios/demo.scenario): the device listing, the update of every probe to a
# generated image (version 3.00.200), and the listing again with the new versions.
# renovo reads images from the firmware/ folder beside it, so the demo runs a copy of renovo and
# the library in a directory of its own whose firmware/ holds the database and that image.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
# Only what the demo runs (the library, renovo, the probe runner and the image maker): the
# whole tree with its tests takes several times as long, and scripts/test.sh builds that.
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAVIX_SANITIZE=none
cmake --build build -j "$(nproc)" --target renovo pavix-vprobe vxapp-demo-image
demo=$(mktemp -d /tmp/renovo-demo-XXXXXX)
trap 'rm -rf "$demo"' EXIT
cp -a build/bin/renovo build/bin/libpavix.so* "$demo"/
cp -r build/bin/firmware "$demo"/firmware
image=$(sed -n 's/.*name="fw_upgrade" value="\([^"]*\)".*/\1/p' "$demo"/firmware/devdb.xml | head -n 1)
"$(find build -name vxapp-demo-image -type f -perm -u+x | head -n 1)" "$demo/firmware/$image" 3 0 200
# The probes live for the whole run, so the second listing sees what the update wrote.
./build/bin/pavix-vprobe scripts/scenarios/demo.scenario -- /bin/sh -c \
    '"$0" --device-list && "$0" --update-tl3 all && "$0" --device-list' "$demo/renovo"
