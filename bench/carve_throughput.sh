#!/usr/bin/env bash
# Carves a raw image of files made by real tools (the generator of the
# real-file carving test, tests/fixtures/images.d/realfiles.sh: four sets of
# JPEG, PNG, GIF, BMP, TIFF, PDF, PostScript, text, ZIP, Office Open XML, tar,
# WAV, AVI, MKV, MOV, MP4, MP3 ... files laid again and again with gaps of
# zeros and random bytes) with every deep-scan format on, as `kvprobe carve`
# does, and prints in one interleaved run of each reader:
#   cat image > /dev/null            the page-cache rate
#   kvprobe carve 0                  the scan alone, from the page cache
#   kvprobe carve 0 --copy DIR       the scan and the copy of every file,
#                                    timed until its files are on the disk
#                                    (it syncs its target before it exits),
#                                    and until the sync began (it says how
#                                    long the sync took): its files written,
#                                    as foremost leaves its own
#   dd of=... conv=fdatasync         the disk writing as many bytes as the
#                                    copy wrote, durably: the copy's floor
#   foremost -q -t all               when foremost is installed: timed until
#                                    its files are on the disk too (`sync -f`
#                                    of its output folder inside the timing;
#                                    its time before that sync is printed
#                                    beside it)
#   dd, kvprobe carve 0 (cold)       the image's pages dropped before each
#                                    run (posix_fadvise DONTNEED): the disk's
#                                    own rate beside the scan's
# and the exact recall: the share of the files laid into the image that one
# carve --copy gives back byte for byte (from the generator's list of where
# it laid them, IMAGE.list), with the misses counted by extension.
# with the ratios. Every run that writes starts after a sync of the work
# folder's file system, so that none pays for what was written before it.
# Targets: the cold scan within 1.3 times dd's time, the cached scan at a
# quarter of cat's rate or more, the copy at least twice as fast as
# foremost -q, under 150 MiB of memory. The copy is judged twice: with both
# tools' files written and neither synced (as foremost runs, and as the copy
# ran when the target was set) and with both synced.
# Usage: bench/carve_throughput.sh [build dir, default build] [work folder, default a new temporary one]
# CARVE_BENCH_MIB sets another image size (at least 64, default 2048),
# CARVE_BENCH_RUNS the number of timed runs of each reader (default 3; the
# best one counts), CARVE_BENCH_BEFORE another kvprobe (an earlier build) to
# time in the same interleaved run, CARVE_BENCH_IMAGE an image made before by
# realfiles.sh --raw (used as it is, not removed; the recall needs its .list
# beside it). The work folder needs room
# for the image and two copies of its files (ours and foremost's, removed
# after each run); it should lie on the disk being measured.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mib=${CARVE_BENCH_MIB:-2048}
runs=${CARVE_BENCH_RUNS:-3}
if [ "$mib" -lt 64 ]; then
  echo "CARVE_BENCH_MIB: the image needs at least 64 MiB" >&2
  exit 2
fi
kvprobe=$build/tools/kvprobe
if [ ! -x "$kvprobe" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j2 --target kvprobe >/dev/null
fi

if [ -n "${2:-}" ]; then
  mkdir -p "$2"
  work=$(mktemp -d "$2/carve_bench.XXXXXX")
else
  work=$(mktemp -d)
fi
trap 'rm -rf "$work"' EXIT
work=$(readlink -f "$work")
img=$work/realfiles.img

now() { date +%s.%N; }
if [ -n "${CARVE_BENCH_IMAGE:-}" ]; then
  img=$(readlink -f "$CARVE_BENCH_IMAGE")
else
  start=$(now)
  bash tests/fixtures/images.d/realfiles.sh --raw "$img" "$mib"
  awk -v s="$start" -v e="$(now)" -v b="$(stat -c %s "$img")" \
    'BEGIN { printf "image of %.0f MiB made in %.1f s\n", b / 1048576, e - s }'
fi
bytes=$(stat -c %s "$img")
before=${CARVE_BENCH_BEFORE:-}

printf '[disks]\n0 = %s\n' "$img" >"$work/devices.ini"
export KV_DEVICE_TABLE=$work/devices.ini
foremost=$(command -v foremost || true)
# Maximum resident memory of a command, when GNU time is there.
timer=()
[ -x /usr/bin/time ] && timer=(/usr/bin/time -f '%M' -o "$work/rss")

# Writes the image's pages out and drops them from the page cache, so that
# the next reader gets them from the disk.
drop_cache() {
  python3 - "$img" <<'PY'
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
os.fsync(fd)
os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
os.close(fd)
PY
}

# seconds of one run of "$@" (its output thrown away)
timed() {
  local s e
  s=$(now)
  "$@" >/dev/null 2>&1
  e=$(now)
  awk -v s="$s" -v e="$e" 'BEGIN { printf "%.3f", e - s }'
}
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }

# Every reader once untimed, so that the image is in the page cache and none
# pays for the first touch.
cat "$img" >/dev/null
"$kvprobe" carve 0 >"$work/listing" 2>/dev/null
files=$(wc -l <"$work/listing")

# The exact recall: every file of the generator's list against the carved
# file that starts at its offset, byte for byte.
recall=
if [ -f "$img.list" ]; then
  mkdir "$work/recall"
  "$kvprobe" carve 0 --copy "$work/recall" >"$work/recall.listing" 2>/dev/null
  recall=$(python3 - "$img" "$img.list" "$work/recall.listing" "$work/recall" <<'PY'
import collections, os, sys
image, layout, listing, folder = sys.argv[1:]
paths = {}
for root, _, names in os.walk(folder):
    for n in names:
        paths[n] = os.path.join(root, n)
carved = {}
for line in open(listing):
    f = line.rstrip('\n').split('\t')
    if len(f) >= 3 and f[1].isdigit() and f[0] in paths:
        carved[int(f[1])] = paths[f[0]]
exact, total, missed = 0, 0, collections.Counter()
with open(image, 'rb') as img:
    for line in open(layout):
        name, offset, size = line.rstrip('\n').split('\t')
        offset, size = int(offset), int(size)
        total += 1
        path = carved.get(offset)
        ok = False
        if path is not None and os.path.getsize(path) == size:
            img.seek(offset)
            ok = open(path, 'rb').read() == img.read(size)
        if ok:
            exact += 1
        else:
            missed[os.path.splitext(name)[1][1:]] += 1
print('%.1f %% (%d of %d files byte for byte; missed: %s)' % (
    100.0 * exact / max(total, 1), exact, total,
    ', '.join('%s %d' % kv for kv in sorted(missed.items())) or 'none'))
PY
)
  rm -rf "$work/recall"
fi

# foremost, then the sync of its output: seconds of both, and after a space
# the seconds of foremost alone.
foremost_synced() {
  local s m e
  s=$(now)
  "$foremost" -q -t all -i "$img" -o "$work/foremost" >/dev/null 2>&1
  m=$(now)
  sync -f "$work/foremost"
  e=$(now)
  awk -v s="$s" -v m="$m" -v e="$e" 'BEGIN { printf "%.3f %.3f\n", e - s, m - s }'
}

# kvprobe carve 0 --copy into $work/ours: its seconds until it exits and,
# after a space, until its sync began (from the time it says the sync took).
copy_timed() {
  local s e
  s=$(now)
  ${timer[@]+"${timer[@]}"} "$kvprobe" carve 0 --copy "$work/ours" >/dev/null 2>"$work/copy.err"
  e=$(now)
  local synced
  synced=$(sed -n 's/.*the sync of the target took \([0-9.]*\) s.*/\1/p' "$work/copy.err")
  awk -v s="$s" -v e="$e" -v y="${synced:-0}" 'BEGIN { printf "%.3f %.3f\n", e - s, e - s - y }'
}

t_cat= t_scan= t_copy= t_copy_nosync= t_fore= t_fore_nosync= rss= t_dd= t_cold= t_scan0= t_cold0= t_write=
for _ in $(seq "$runs"); do
  drop_cache
  t_dd=$(best "$t_dd" "$(timed dd if="$img" of=/dev/null bs=1M)")
  drop_cache
  t_cold=$(best "$t_cold" "$(timed "$kvprobe" carve 0)")
  if [ -n "$before" ]; then
    drop_cache
    t_cold0=$(best "$t_cold0" "$(timed "$before" carve 0)")
  fi
  t_cat=$(best "$t_cat" "$(timed cat "$img")")
  t_scan=$(best "$t_scan" "$(timed "$kvprobe" carve 0)")
  [ -n "$before" ] && t_scan0=$(best "$t_scan0" "$(timed "$before" carve 0)")
  mkdir "$work/ours"
  sync -f "$work"
  read -r synced written < <(copy_timed)
  t_copy=$(best "$t_copy" "$synced")
  t_copy_nosync=$(best "$t_copy_nosync" "$written")
  [ -f "$work/rss" ] && rss=$(best "$rss" "$(cat "$work/rss")")
  copied=$(du -sm "$work/ours" | cut -f1)
  rm -rf "$work/ours"
  # The disk's own time to write as many bytes durably: the floor of any copy.
  sync -f "$work"
  t_write=$(best "$t_write" "$(timed dd if=/dev/zero of="$work/zeros" bs=1M count="$copied" conv=fdatasync)")
  rm -f "$work/zeros"
  if [ -n "$foremost" ]; then
    sync -f "$work"
    read -r synced alone < <(foremost_synced)
    t_fore=$(best "$t_fore" "$synced")
    t_fore_nosync=$(best "$t_fore_nosync" "$alone")
    fore_mib=$(du -sm "$work/foremost" | cut -f1)
    fore_files=$(find "$work/foremost" -type f ! -name audit.txt | wc -l)
    rm -rf "$work/foremost"
  fi
done

rate() { awk -v b="$bytes" -v t="$1" 'BEGIN { printf "%.0f MiB/s", b / 1048576 / t }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "from the disk (the image's pages dropped before each run):"
printf '  dd if=image bs=1M:               %6.2f s  %s\n' "$t_dd" "$(rate "$t_dd")"
printf '  kvprobe carve 0 (scan only):     %6.2f s  %s, %s x dd\n' "$t_cold" "$(rate "$t_cold")" "$(ratio "$t_cold" "$t_dd")"
[ -n "$before" ] &&
  printf '  %s carve 0:  %6.2f s  %s, %s x dd\n' "$before" "$t_cold0" "$(rate "$t_cold0")" "$(ratio "$t_cold0" "$t_dd")"
echo "from the page cache:"
printf '  cat image > /dev/null:           %6.2f s  %s\n' "$t_cat" "$(rate "$t_cat")"
printf '  kvprobe carve 0 (scan only):     %6.2f s  %s, %s of cat'"'"'s rate, %s files\n' "$t_scan" "$(rate "$t_scan")" \
  "$(ratio "$t_cat" "$t_scan")" "$files"
[ -n "$before" ] &&
  printf '  %s carve 0:  %6.2f s  %s, %s of cat'"'"'s rate\n' "$before" "$t_scan0" "$(rate "$t_scan0")" "$(ratio "$t_cat" "$t_scan0")"
printf '  kvprobe carve 0 --copy (synced): %6.2f s  %s, %s MiB written%s (%.2f s before the sync)\n' "$t_copy" \
  "$(rate "$t_copy")" "$copied" "${rss:+, at most $((rss / 1024)) MiB in memory}" "$t_copy_nosync"
printf '  dd of=%s MiB, conv=fdatasync: %6.2f s  (the disk writing as many bytes durably)\n' "$copied" "$t_write"
if [ -n "$foremost" ]; then
  printf '  foremost -q -t all, then sync:   %6.2f s  %s, %s files, %s MiB written (%.2f s before the sync)\n' \
    "$t_fore" "$(rate "$t_fore")" "$fore_files" "$fore_mib" "$t_fore_nosync"
  awk -v c="$t_copy" -v u="$t_copy_nosync" -v s="$t_scan" -v f="$t_fore" -v g="$t_fore_nosync" 'BEGIN {
    printf "ratio to foremost -q (below 1: faster): carve --copy %.2f with neither synced, %.2f with both synced; scan only %.2f\n", u / g, c / f, s / g
  }'
else
  echo "foremost is not installed: no comparison"
fi
if [ -n "$recall" ]; then
  echo "exact recall: $recall"
else
  echo "exact recall: no list of the image's files ($img.list)"
fi
awk -v d="$t_dd" -v k="$t_cold" -v a="$t_cat" -v s="$t_scan" -v c="$t_copy" -v f="$t_fore" -v u="$t_copy_nosync" \
  -v g="$t_fore_nosync" -v r="$rss" 'BEGIN {
  printf "target cold scan within 1.3 x dd: %s\n", (k <= 1.3 * d) ? "met" : "not met"
  printf "target cached scan at a quarter of cat'"'"'s rate or more: %s\n", (s <= 4 * a) ? "met" : "not met"
  if (f != "") {
    printf "target carve --copy at least twice as fast as foremost -q, neither synced: %s\n", (2 * u <= g) ? "met" : "not met"
    printf "target carve --copy at least twice as fast as foremost -q, both synced: %s\n", (2 * c <= f) ? "met" : "not met"
  }
  if (r != "") printf "target memory < 150 MiB: %s\n", (r / 1024 < 150) ? "met" : "not met"
}'
if [ -n "$recall" ]; then
  awk -v r="${recall%% *}" 'BEGIN { printf "target exact recall 95 %%: %s\n", (r >= 95) ? "met" : "not met" }'
fi
