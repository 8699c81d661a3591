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
  # Two at a time (each has its own virtual-probe bench); the slow arguments stay out.
  export PAVIX_BENCH_SMOKE=1
  smoke_one() {
    # Under the virtual-probe preload, which puts itself before the sanitizer runtime.
    if ! ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 timeout 120 umockdev-wrapper "$1" \
        --benchmark_min_time=0.001 >/dev/null 2>&1; then
      echo "benchmark smoke run failed: $1"; return 1
    fi
  }
  export -f smoke_one
  find "$dir" -type f -name 'bench_*' -perm -u+x | sort | xargs -r -n 1 -P 2 bash -c 'smoke_one "$0"'
  exit $?
fi

dir=build-bench
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$root/$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAVIX_SANITIZE=none "${launcher[@]}" >/dev/null
# Each target with the benchmarks the table uses.
declare -A filters=(
  [bench_transport]='.'
  [bench_public_overhead]='BM_Pair'
  [bench_api_transfers]='.'
  [bench_enumeration]='.'
  [bench_pgmfile]='.'
)
targets=(bench_transport bench_public_overhead bench_api_transfers bench_enumeration bench_pgmfile)
built=()
for t in "${targets[@]}"; do
  if cmake --build "$root/$dir" --target "$t" -j 2 >/dev/null 2>&1; then built+=("$t"); else echo "not built: $t"; fi
done
out=$(mktemp -d)
for t in "${built[@]}"; do
  exe=$(find "$root/$dir" -type f -name "$t" -perm -u+x | head -n 1)
  "$exe" --benchmark_filter="${filters[$t]}" --benchmark_format=json --benchmark_out="$out/$t.json" \
      --benchmark_out_format=json --benchmark_repetitions="${BENCH_REPS:-3}" \
      --benchmark_report_aggregates_only=true >/dev/null 2>&1 || echo "run failed: $t"
done
python3 - "$out" <<'PY'
import json, math, os, re, sys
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
        name = re.sub(r"/(real_time|iterations:\d+|repeats:\d+)", "", name)
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        runs[name] = (b["real_time"] * scale, b)

def ns(name):
    return runs[name][0] if name in runs else None

def cpu(name):
    if name not in runs: return None
    b = runs[name][1]
    return b["cpu_time"] * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]

def counter(name, key):
    return runs[name][1].get(key) if name in runs else None

def fmt(v):
    if v is None: return "n/a"
    if v < 0: return "-" + fmt(-v)
    if v >= 1e9: return "%.3f s" % (v / 1e9)
    if v >= 1e6: return "%.2f ms" % (v / 1e6)
    if v >= 1e3: return "%.2f us" % (v / 1e3)
    return "%.0f ns" % v

rows = []
def row(label, a, b, bar, limit=None, verdict=None):
    ratio = "%.2fx" % (a / b) if a and b else "n/a"
    if verdict is None:
        if limit is None: verdict = ""
        elif a is None or b is None: verdict = "no figure"
        else: verdict = "met" if a <= limit * b else "NOT MET"
    rows.append((label, fmt(a), fmt(b), ratio, bar, verdict))

# 1: per-command overhead, in process.
row("1 transport HID checked exchange vs bare", ns("BM_HidResponseCheck"), ns("BM_HidDirect"), "<=1.5x (aim 1.2x)", 1.5)
row("1 transport bulk checked exchange vs bare", ns("BM_BulkResponseCheck"), ns("BM_BulkDirect"), "<=1.5x (aim 1.2x)", 1.5)
# Each public call and its bare exchange run in alternating blocks of one benchmark, so both
# per-call figures (counters, ns) are of the same moment of the run.
for bulk, path in ((0, "HID"), (1, "bulk")):
    for fn, what in (("BM_PairI2cRead1", "1-byte I2C read"), ("BM_PairGetVoltage", "getVoltage")):
        n = "%s/bulk:%d" % (fn, bulk)
        row("1 public %s (%s) vs bare exchange, wall" % (what, path), counter(n, "public_ns"),
            counter(n, "bare_ns"), "<=1.5x (aim 1.2x)", 1.5)
        row("1 public %s (%s) vs bare exchange, CPU" % (what, path), counter(n, "public_cpu_ns"),
            counter(n, "bare_cpu_ns"), "<=1.5x (aim 1.2x)", 1.5)

# 2: exchanges against the formulas; time against exchanges x raw round trip (umockdev).
raw = {0: ns("BM_RawHidrawExchange"), 1: ns("BM_RawUsbfsExchange")}
row("2 raw hidraw round trip (1-byte I2C read)", raw[0], None, "-")
row("2 raw usbdevfs round trip (1-byte I2C read)", raw[1], None, "-")
ops = (("BM_ApiI2cRead", "I2C read", "1+ceil((K-60)/61)"), ("BM_ApiI2cWrite", "I2C write", "1+ceil((K-59)/60)"),
       ("BM_ApiSpi", "SPI", "ceil(K/60)"))
for bulk, path in ((0, "HID"), (1, "bulk")):
    for fn, what, formula in ops:
        for k in (1, 60, 61, 256, 4096):
            n = "%s/K:%d/bulk:%d" % (fn, k, bulk)
            e, f = counter(n, "exchanges"), counter(n, "formula")
            ok = e is not None and f is not None and abs(e - f) < 1e-9
            floor = e * raw[bulk] if e is not None and raw[bulk] else None
            row("2 %s %s K=%d: %s exch, %s = %s" % (what, path, k, "%g" % e if e is not None else "?", formula,
                                                      "%g" % f if f is not None else "?"),
                ns(n), floor, "exch = formula", verdict="met" if ok else "NOT MET")
    n = "BM_ApiI2cMultiCommand/K:9/bulk:%d" % bulk
    e = counter(n, "exchanges")
    row("2 buffered I2C (write 1 + read 8) %s: %s exch, formula 1" % (path, "%g" % e if e is not None else "?"),
        ns(n), e * raw[bulk] if e is not None and raw[bulk] else None, "exch = formula",
        verdict="met" if e == 1 else "NOT MET")

# 3: a whole upgrade next to its floor: R x raw bootloader round trip + the fixed pauses
# (200 ms before the bootloader starts, 200 ms bootloader construction, 2 x 200 ms for the
# returning probe's two devices) + the two scans that find the bootloader and the returned
# probe (50 ms HID + 200 ms libusb each) + the bench's absences (100 ms, 20 ms + 100 ms).
row("3 raw bootloader round trip, get version (hidraw)", ns("BM_RawBootloaderExchange"), None, "-")
# The floor's round trip: one of the packets an upgrade is made of (a whole row, 7 exchanges).
boot = ns("BM_RawBootloaderRow") / 7 if ns("BM_RawBootloaderRow") else None
row("3 raw bootloader round trip, row packets (hidraw, row / 7)", boot, None, "-")
# Each upgrade's own round trip: the same row packets timed just before and after it (counter
# raw_rt, seconds), about as many as it makes. A round trip on this bench is ~10 thread hand-offs,
# so its mean follows the machine's load of the moment; the floor takes the one of the upgrade's
# moment, and falls back on the run's figure above when the counter is missing.
def beside(n):
    v = counter(n, "raw_rt")
    return v * 1e9 if v else boot
pauses = (200 + 200 + 400 + 2 * 250 + 220) * 1e6
for rows_n in (3, 487):
    n = "BM_ApiUpgrade/rows:%d" % rows_n
    r, f, o = counter(n, "R"), counter(n, "formula"), counter(n, "record_open")
    rt = beside(n)
    row("3 raw bootloader round trip, row packets beside the %d-row upgrade" % rows_n, rt, None, "-")
    floor = f * rt + pauses if f is not None and rt else None
    row("3 upgradeFw %d rows HID: R=%s (formula %s + list record's open %s), floor formula x rt + 1.52 s"
        % (rows_n, "%g" % r if r is not None else "?", "%g" % f if f is not None else "?",
           "%g" % o if o is not None else "?"), ns(n), floor, "<=1.1x", 1.1)
    if r is not None and f is not None and o is not None:
        rows.append(("3 upgradeFw %d rows: exchanges R - record open = formula" % rows_n, "%g" % (r - o), "%g" % f,
                     "-", "exch = formula", "met" if abs(r - o - f) < 1e-9 else "NOT MET"))
# The gap, named: the cost of one more exchange (the slope from 3 to 487 rows) next to the raw
# round trip beside the long upgrade, and what is left of the 3-row upgrade beyond its exchanges
# at that cost and the fixed pauses (scans after the removals, the hot-plug thread's pass, the
# waits' wake-ups).
t3, t487 = ns("BM_ApiUpgrade/rows:3"), ns("BM_ApiUpgrade/rows:487")
f3, f487 = counter("BM_ApiUpgrade/rows:3", "formula"), counter("BM_ApiUpgrade/rows:487", "formula")
rt487 = beside("BM_ApiUpgrade/rows:487")
if t3 and t487 and f3 and f487 and f487 > f3:
    slope = (t487 - t3) / (f487 - f3)
    row("3 gap 1: cost per bootloader exchange in the upgrade (slope 3 -> 487 rows) vs raw beside it", slope,
        rt487, "-")
    row("3 gap 2: per-exchange cost above raw, over %g exchanges" % f487, (slope - rt487) * f487 if rt487 else None,
        None, "-")
    row("3 gap 3: rest of the 3-row upgrade beyond its exchanges and the 1.52 s fixed", t3 - f3 * slope - pauses,
        None, "-")

# 4: enumeration next to pauses + string reads x raw string read + 20 ms.
sr = ns("BM_RawStringRead")
row("4 raw string descriptor read (usbdevfs)", sr, None, "-")
def floor4(n):
    p, s = counter(n, "pauses_ms"), counter(n, "string_reads")
    if p is None or s is None or not sr: return None
    return p * 1e6 + s * sr + 20e6
for kind, fn in (("initialize", "BM_Initialize"), ("rescan", "BM_Rescan")):
    for k in (0, 1, 8, 16):
        n = "%s/probes:%d" % (fn, k)
        dv, p, s = counter(n, "devices"), counter(n, "pauses_ms"), counter(n, "string_reads")
        row("4 %s %d probes (%s devices; pauses %s ms, %s string reads)" % (kind, k, "%g" % dv if dv is not None else "?",
            "%g" % p if p is not None else "?", "%g" % s if s is not None else "?"),
            ns(n), floor4(n), "<= floor (+20 ms)", 1.0)
        # The gap, named from what the benchmark measured right beside the run: how late the
        # library's sleep woke at the run's pause lengths, times its pauses; the string reads at
        # the raw read of that moment (next to the run-wide raw read the floor uses); and what
        # is left (listing, descriptor reads, object set-up) next to the 20 ms the floor allows.
        if ns(n) is None or (k < 8 and rows[-1][5] != "NOT MET"): continue
        over, npause, srt = counter(n, "overshoot_ms"), counter(n, "pauses"), counter(n, "string_rt")
        late = "/".join("%.0f" % counter(n, "late_us_%d" % ms) if counter(n, "late_us_%d" % ms) is not None else "?"
                        for ms in (50, 200, 1000))
        over_ns = over * 1e6 if over is not None else None
        row("4   gap: pause overshoot x %s pauses (late %s us at 50/200/1000 ms)"
            % ("%g" % npause if npause is not None else "?", late), over_ns, None, "-")
        reads_beside = s * srt * 1e9 if s is not None and srt is not None else None
        if s: row("4   gap: string reads beside: %s x %s raw read beside vs x %s of the run"
            % ("%g" % s if s is not None else "?", fmt(srt * 1e9) if srt is not None else "?", fmt(sr)),
            reads_beside if s else 0.0, s * sr if s is not None and sr else None, "-")
        lst = counter(n, "listing_s")
        lst_ns = lst * 1e9 if lst is not None else None
        row("4   gap: one listing beside (USB list, descriptors, configurations; HID enumeration)", lst_ns, None, "-")
        t = ns(n)
        rest = (t - p * 1e6 - (over_ns or 0.0) - (reads_beside or 0.0) - (lst_ns or 0.0)
                if t is not None and p is not None else None)
        per = " (%s per device)" % fmt(rest / dv) if rest is not None and dv else ""
        row("4   gap: rest (device objects' set-up, the scans' other work)%s, vs the 20 ms allowed" % per, rest, 20e6, "-")
    a, b = ns("%s/probes:16" % fn), ns("%s/probes:0" % fn)
    fa, fb = floor4("%s/probes:16" % fn), floor4("%s/probes:0" % fn)
    row("4 %s: cost per extra probe (0 -> 16)" % kind, (a - b) / 16 if a and b else None,
        (fa - fb) / 16 if fa and fb and fa > fb else None, "-")

# 5: image loading next to reading the file.
for arg, what in ((0, "upgrade image"), (1, "16 MiB image")):
    for fn in ("BM_LoadFile", "BM_LoadDataBuffer"):
        n, base = "%s/%d" % (fn, arg), "BM_ReadIntoMemory/%d" % arg
        mbs = lambda x: "%.0f MB/s" % (runs[x][1]["bytes_per_second"] / 1e6) if x in runs and "bytes_per_second" in runs[x][1] else "?"
        row("5 %s %s %s vs reading the file %s" % (fn, what, mbs(n), mbs(base)), ns(n), ns(base), "report")
for order, what in ((0, "ascending"), (1, "descending"), (2, "shuffled")):
    a, b = ns("BM_AddRows<%d>/65536" % order), ns("BM_AddRows<%d>/1024" % order)
    rows.append(("5 image of 65536 rows / 1024 rows, %s (n log n: 102x)" % what, fmt(a), fmt(b),
                 "%.1fx" % (a / b) if a and b else "n/a", "~102x", ""))

hdr = ("figure", "time", "floor/bare", "ratio", "bar", "verdict")
w = [max(len(str(r[i])) for r in rows + [hdr]) for i in range(6)]
line = lambda r: "  ".join(str(c).ljust(w[i]) for i, c in enumerate(r)).rstrip()
print(line(hdr))
print(line(tuple("-" * x for x in w)))
for r in rows: print(line(r))
PY
rm -rf "$out"
