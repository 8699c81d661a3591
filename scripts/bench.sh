#!/usr/bin/env bash
# bench.sh            : Release build (no sanitizers) in build-bench, run the benchmarks,
#                       print one table of figure, bare counterpart or floor, ratio and bar.
# bench.sh --smoke DIR: run every benchmark already built in DIR once, briefly, so that they
#                       cannot rot (the suite calls this on its sanitizer build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [ "${1:-}" = "--smoke" ]; then
  dir=${2:-build-asan}
  rc=0
  for b in $(find "$dir" -type f -name 'bench_*' -perm -u+x | sort); do
    # Under the virtual-probe preload, which puts itself before the sanitizer runtime.
    if ! ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 timeout 120 umockdev-wrapper "$b" \
        --benchmark_min_time=0.001 >/dev/null 2>&1; then
      echo "benchmark smoke run failed: $b"; rc=1
    fi
  done
  exit $rc
fi

dir=build-bench
cmake -S "$root" -B "$root/$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAVIX_SANITIZE=none >/dev/null
targets=(bench_transport bench_bench_roundtrip bench_bootloader_upgrade bench_i2c_spi bench_pgmfile bench_hid_init)
built=()
for t in "${targets[@]}"; do
  if cmake --build "$root/$dir" --target "$t" -j 2 >/dev/null 2>&1; then built+=("$t"); else echo "not built: $t"; fi
done
out=$(mktemp -d)
for t in "${built[@]}"; do
  exe=$(find "$root/$dir" -type f -name "$t" -perm -u+x | head -n 1)
  "$exe" --benchmark_format=json --benchmark_out="$out/$t.json" --benchmark_out_format=json \
      --benchmark_repetitions="${BENCH_REPS:-3}" --benchmark_report_aggregates_only=true >/dev/null 2>&1 ||
    echo "run failed: $t"
done
python3 - "$out" <<'PY'
import json, os, sys
d = sys.argv[1]
runs = {}
for f in os.listdir(d):
    try:
        data = json.load(open(os.path.join(d, f)))
    except Exception:
        continue
    for b in data.get("benchmarks", []):
        if b.get("aggregate_name", "median") != "median":
            continue
        name = b.get("run_name", b["name"]).replace("_median", "")
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        runs[name] = (b["real_time"] * scale, b)

def ns(name):
    return runs[name][0] if name in runs else None

def fmt(v):
    if v is None: return "n/a"
    if v >= 1e6: return "%.2f ms" % (v / 1e6)
    if v >= 1e3: return "%.2f us" % (v / 1e3)
    return "%.0f ns" % v

rows = []
def pair(label, fig, base, bar):
    a, b = ns(fig), ns(base)
    ratio = "%.2fx" % (a / b) if a and b else "n/a"
    rows.append((label, fmt(a), fmt(b), ratio, bar))

pair("1 transport HID checked exchange vs bare", "BM_HidResponseCheck", "BM_HidDirect", "<=1.5x (aim 1.2x)")
pair("1 transport bulk checked exchange vs bare", "BM_BulkResponseCheck", "BM_BulkDirect", "<=1.5x (aim 1.2x)")
pair("1 TL3 1-byte I2C read (HID) vs bare HID exchange", "BM_InprocTallvex3I2cRead/bulk:0", "BM_InprocHid", "<=1.5x")
pair("1 TL3 1-byte I2C read (bulk) vs bare bulk exchange", "BM_InprocTallvex3I2cRead/bulk:1", "BM_InprocBulk", "<=1.5x")
pair("2 I2C read 1 B hidraw vs raw hidraw round trip", "exchange/HidrawHid", "BM_HidrawWriteRead", "1 round trip")
pair("2 I2C read 1 B usbfs vs raw usbfs round trip", "exchange/UsbfsBulk", "BM_UsbfsBulkOutIn", "1 round trip")
for n in sorted(runs):
    if n.startswith("BM_BootOpenAndUpgrade") or n.startswith("BM_InitializeWithHidProbes") \
            or n.startswith("BM_LoadFile") or n.startswith("BM_ReadIntoMemory") or n.startswith("BM_LoadDataBuffer"):
        rows.append((n, fmt(ns(n)), "-", "-", "see note"))

w = [max(len(r[i]) for r in rows + [("figure", "time", "counterpart", "ratio", "bar")]) for i in range(5)]
line = lambda r: "  ".join(str(c).ljust(w[i]) for i, c in enumerate(r))
print(line(("figure", "time", "counterpart", "ratio", "bar")))
print(line(tuple("-" * x for x in w)))
for r in rows: print(line(r))
PY
rm -rf "$out"
