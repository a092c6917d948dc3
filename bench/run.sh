#!/usr/bin/env bash
# Prepares generated photos the way a publishing run does and times the same job
# with vipsthumbnail and ImageMagick in the same run, side by side, on every CPU
# the process may use and again under `taskset -c 0,1`.
#
#   bench/run.sh PREPARE_BINARY [WORK_DIR [PUBLISH_PROBE]]
#
# Prints, per input and CPU set, each tool's min-median-max wall time, the ratio
# ours / tool as min-median-max (the ratio of the two minima, medians and maxima)
# and the peak resident memory of each; then ours against a bare djpeg full decode
# of the 24 MP file, and, given PUBLISH_PROBE (tests/client/publish_rss_probe), a
# 50-photo publishing run against 50 preparations back to back, and given
# RESIZE_KERNELS (bench/resize_kernels), the kernels of both resampling passes on
# their own. The peers come from scripts/bootstrap. BENCH_RUNS (10) and
# PUBLISH_RUNS (3) set the run counts.
# With COLOUR_SHARE (bench/colour_share), also the share of a 24 MP preparation spent
# converting an Adobe RGB photo to sRGB. BENCH_INPUTS (all five) names the inputs
# timed side by side, e.g. "photo24.jpg photo45.jpg" for the JPEGs alone.
set -euo pipefail

prepare=$(realpath "$1")
work=${2:-build/bench}
probe=${3:+$(realpath "$3")}
kernels=${RESIZE_KERNELS:+$(realpath "$RESIZE_KERNELS")}
colour_share=${COLOUR_SHARE:+$(realpath "$COLOUR_SHARE")}
adobe_rgb=/usr/share/color/icc/colord/AdobeRGB1998.icc
runs=${BENCH_RUNS:-10}
inputs=${BENCH_INPUTS:-photo24.jpg photo45.jpg photo12.png photo12.tif photo12.webp}
publish_runs=${PUBLISH_RUNS:-3}
font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf

for tool in hyperfine vipsthumbnail vips convert djpeg taskset /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing, run scripts/bootstrap" >&2; exit 1; }
done

mkdir -p "$work/out"
work=$(realpath "$work")
cd "$work"

# Deterministic inputs, made once: 24 MP and 45 MP photo-like JPEGs (plasma clouds,
# blurred, then sensor-like noise; quality 92, 4:2:0, about 9.5 and 18 MB), and
# 12 MP PNG, TIFF (8-bit RGB strips, LZW with the horizontal predictor, as photo
# editors save them) and WebP.
photo_jpeg() { # WIDTHxHEIGHT SEED OUT
  # ImageMagick's default policy caps its pixel cache (1 GiB on disk), which a 45 MP
  # picture with its noise pass exceeds: the picture is made as four quarters, joined
  # and encoded by vips (quality 92, 4:2:0 forced, as a camera writes).
  local w=${1%x*} h=${1#*x} q
  for q in 0 1 2 3; do
    convert -seed "$(($2 + q))" -size "$((w / 2))x$((h / 2))" plasma:fractal -blur 0x2 \
      -seed "$(($2 + q))" -attenuate 0.6 +noise Gaussian "$3.part$q.ppm"
  done
  vips arrayjoin "$3.part0.ppm $3.part1.ppm $3.part2.ppm $3.part3.ppm" \
    "$3.tmp.jpg[Q=92,subsample-mode=on,strip]" --across 2
  rm -f "$3".part?.ppm
  mv "$3.tmp.jpg" "$3"
}
if [ ! -f photo24.jpg ] || [ ! -f photo45.jpg ]; then
  echo "bench: generating inputs (about a minute)"
fi
[ -f photo24.jpg ] || photo_jpeg 6000x4000 42 photo24.jpg
[ -f photo45.jpg ] || photo_jpeg 8192x5464 45 photo45.jpg
# The same photo tagged Adobe RGB: one APP2 marker after SOI, the pixels untouched.
if [ -n "$colour_share" ] && [ ! -f photo24-adobe.jpg ]; then
  [ -f "$adobe_rgb" ] || { echo "bench: $adobe_rgb is missing, run scripts/bootstrap" >&2; exit 1; }
  len=$(($(stat -c %s "$adobe_rgb") + 16))
  { head -c 2 photo24.jpg
    printf '\xff\xe2'"\\x$(printf %02x $((len >> 8)))\\x$(printf %02x $((len & 255)))"'ICC_PROFILE\0\1\1'
    cat "$adobe_rgb"
    tail -c +3 photo24.jpg; } > photo24-adobe.jpg
fi
[ -f photo12.png ] || convert photo24.jpg -resize '4243x2828!' photo12.png
[ -f photo12.tif ] || vips copy photo12.png 'photo12.tif[compression=lzw,predictor=horizontal]'
[ -f photo12.webp ] || vips copy photo12.png 'photo12.webp[Q=90]'

preset='{"content":{"kind":"text","text":"© Studio"},"position":"bottomRight","opacity":0.7,"scale":0.15,"margin":0.03,"maxDimension":2048}'

ours_cmd() { echo "$prepare $1 out/ours.$2 '$preset'"; }
vips_cmd() {
  local save
  case $2 in
    jpg) save='[Q=75,strip,subsample-mode=off]' ;;
    png) save='[strip]' ;;
    tif) save='[compression=deflate,strip]' ;;
    webp) save='[lossless,strip]' ;;
  esac
  echo "vipsthumbnail $1 -s 2048 -o $work/out/vips.$2$save"
}
im_cmd() {
  echo "convert $1 -filter Lanczos -resize 2048x2048 -gravity southeast -font $font" \
       "-pointsize 56 -fill 'rgba(255,255,255,0.7)' -annotate +41+41 '© Studio'" \
       "-strip -quality 75 -sampling-factor 1x1 out/im.$2"
}

peak_rss_mib() { # the largest of three runs
  local best=0 kb
  for _ in 1 2 3; do
    kb=$(/usr/bin/time -f %M sh -c "$1" 2>&1 >/dev/null | tail -1)
    [ "$kb" -gt "$best" ] && best=$kb
  done
  awk -v kb="$best" 'BEGIN { printf "%.1f", kb / 1024 }'
}

# hyperfine's CSV: command,mean,stddev,median,user,system,min,max (seconds), one
# row per named command after the header.
median_ms() { awk -F, -v row="$2" 'NR == row + 1 { printf "%.1f", $4 * 1000 }' "$1"; }
spread_ms() {
  awk -F, -v row="$2" 'NR == row + 1 { printf "%.1f-%.1f-%.1f", $7 * 1000, $4 * 1000, $8 * 1000 }' "$1"
}
ratio_spread() { # CSV ROW_A ROW_B: A / B for the minima, medians and maxima
  awk -F, -v a="$2" -v b="$3" '
    NR == a + 1 { amin = $7; amed = $4; amax = $8 }
    NR == b + 1 { bmin = $7; bmed = $4; bmax = $8 }
    END { printf "%.2f-%.2f-%.2f", amin / bmin, amed / bmed, amax / bmax }' "$1"
}
median_ratio() { awk -F, -v a="$2" -v b="$3" 'NR == a + 1 { x = $4 } NR == b + 1 { y = $4 } END { printf "%.2f", x / y }' "$1"; }
above() { awk -v r="$1" -v t="$2" 'BEGIN { exit !(r > t) }'; }

# Runs a command under the CPU set: "all" leaves the affinity alone.
pinned() { if [ "$1" = all ]; then echo "$2"; else echo "taskset -c $1 $2"; fi; }

echo "cores: $(nproc)   runs per tool: $runs   load average: $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
for cpus in all 0,1; do
  for input in $inputs; do
    ext=${input##*.}
    cmds=("$(ours_cmd "$input" "$ext")" "$(vips_cmd "$input" "$ext")")
    names=(orrisdune-prepare vipsthumbnail)
    # This ImageMagick build reads no WebP; it is timed on all cores only, being slow.
    if [ "$ext" != webp ] && [ "$cpus" = all ]; then
      cmds+=("$(im_cmd "$input" "$ext")")
      names+=(imagemagick)
    fi
    if [ "$input" = photo24.jpg ]; then # the floor: decoding alone, to nowhere
      cmds+=("djpeg -outfile /dev/null $input")
      names+=(djpeg-decode)
    fi
    named=()
    for i in "${!cmds[@]}"; do
      cmds[$i]=$(pinned "$cpus" "${cmds[$i]}")
      named+=(--command-name "${names[$i]}" "${cmds[$i]}")
    done
    csv="out/${input%.*}-$ext-${cpus/,/-}.csv"
    hyperfine -N --warmup 1 --runs "$runs" --export-csv "$csv" "${named[@]}" >/dev/null
    echo
    echo "== $input ($(du -hL "$input" | cut -f1)), cpus: $cpus"
    printf '%-18s %24s %18s %14s\n' tool "min-median-max ms" "ours / tool" "peak RSS MiB"
    for i in "${!cmds[@]}"; do
      ratio=$(ratio_spread "$csv" 1 $((i + 1)))
      rss=$(peak_rss_mib "${cmds[$i]}")
      printf '%-18s %24s %18s %14s\n' "${names[$i]}" "$(spread_ms "$csv" $((i + 1)))" "$ratio" "$rss"
      if [ "$input" = photo24.jpg ] && [ "$cpus" = all ]; then
        median=$(median_ratio "$csv" 1 $((i + 1)))
        case ${names[$i]} in
          vipsthumbnail) target=0.9 ;;
          imagemagick) target=0.5 ;;
          *) target= ;;
        esac
        if [ -n "$target" ] && above "$median" "$target"; then
          echo "   above the target of $target x ${names[$i]}"; status=1
        fi
        if [ "${names[$i]}" = orrisdune-prepare ] && above "$rss" 160; then
          echo "   above the 160 MiB memory target"; status=1
        fi
      fi
    done
  done
done

# The watermark preview the page shows: the published copy fitted to 640 px,
# against vipsthumbnail making a 640 px thumbnail of the same photo.
preview_cmds=("$prepare --preview 640 photo24.jpg out/preview.jpg '$preset'"
              "vipsthumbnail photo24.jpg -s 640 -o $work/out/vips-640.jpg[Q=75,strip,subsample-mode=off]")
preview_names=(orrisdune-preview vipsthumbnail-640)
hyperfine -N --warmup 1 --runs "$runs" --export-csv out/preview.csv \
  --command-name "${preview_names[0]}" "${preview_cmds[0]}" \
  --command-name "${preview_names[1]}" "${preview_cmds[1]}" >/dev/null
echo
echo "== 640 px preview of photo24.jpg"
printf '%-18s %24s %18s %14s\n' tool "min-median-max ms" "ours / tool" "peak RSS MiB"
for i in 0 1; do
  printf '%-18s %24s %18s %14s\n' "${preview_names[$i]}" "$(spread_ms out/preview.csv $((i + 1)))" \
    "$(ratio_spread out/preview.csv 1 $((i + 1)))" "$(peak_rss_mib "${preview_cmds[$i]}")"
done
if above "$(median_ratio out/preview.csv 1 2)" 1.0; then
  echo "   the preview is slower than vipsthumbnail"; status=1
fi

if [ -n "$colour_share" ]; then
  read -r plain tagged setup convert share difference < \
    <("$colour_share" photo24.jpg photo24-adobe.jpg "$preset" "$runs")
  echo
  echo "== colour: photo24.jpg tagged Adobe RGB, converted to sRGB (median ms)"
  printf '%-52s %9s\n' "preparation, untagged" "$plain" "preparation, Adobe RGB" "$tagged" \
    "conversion set-up (on a helper, while JPEG decodes)" "$setup" \
    "conversion of the scaled picture" "$convert"
  echo "colour conversion share of a 24 MP preparation: $share % (target < 5 %);" \
       "the two preparations differ by $difference %"
  if awk -v s="$share" 'BEGIN { exit !(s >= 5) }'; then
    echo "   above the 5 % target"; status=1
  fi
fi

# A publishing run of 50 photos (the 24 MP file under 50 names) to a loopback
# service, against preparing the same 50 one after another: what preparing the
# next photos during each upload gains.
if [ -n "$probe" ]; then
  mkdir -p run50
  for n in $(seq -w 1 50); do ln -sf ../photo24.jpg "run50/photo$n.jpg"; done
  echo
  echo "== 50-photo publishing run / 50 preparations back to back (runs: $publish_runs)"
  printf '%-8s %-14s %26s %16s %14s\n' cpus step "min-median-max ms" "run / prepare" "peak RSS MiB"
  for cpus in all 0,1; do
    csv="out/publish-${cpus/,/-}.csv"
    publish=$(pinned "$cpus" "$probe publish run50")
    serial=$(pinned "$cpus" "$probe prepare-all run50")
    hyperfine -N --warmup 0 --runs "$publish_runs" --export-csv "$csv" \
      --command-name publish-run "$publish" --command-name prepare-50 "$serial" >/dev/null
    ratio=$(ratio_spread "$csv" 1 2)
    printf '%-8s %-14s %26s %16s %14s\n' "$cpus" publish-run "$(spread_ms "$csv" 1)" "$ratio" \
      "$(awk '{ printf "%.1f", $0 / 1024 }' <<<"$($publish | sed 's/.*"peakRssKiB":\([0-9]*\).*/\1/')")"
    printf '%-8s %-14s %26s %16s %14s\n' "$cpus" prepare-50 "$(spread_ms "$csv" 2)" "" \
      "$(awk '{ printf "%.1f", $0 / 1024 }' <<<"$($serial | sed 's/.*"peakRssKiB":\([0-9]*\).*/\1/')")"
    if [ "$cpus" = all ]; then target=0.35; [ "$(nproc)" -ge 8 ] || target=; else target=0.75; fi
    if [ -n "$target" ] && above "$(median_ratio "$csv" 1 2)" "$target"; then
      echo "   above the target of $target x for cpus $cpus"; status=1
    fi
  done
fi

# The 8-bit passes' kernels, 9 repetitions: one 6000 -> 2048 px row of the
# horizontal pass, one 6000 px output row of the vertical pass from 18 rows.
kernel_table() { # CSV PASS
  awk -F, -v pass="$2" '$1 ~ "^\"" pass "/kernel:[0-9]/channels:[0-9]\"$" {
      split($1, p, /[:\/"]/); key = p[4] " " p[6]; t[key] = t[key] " " $3 / 1000
    }
    END {
      name[0] = "scalar"; name[1] = "sse2"; name[2] = "ssse3"; name[3] = "avx2"
      for (c = 1; c <= 4; ++c) for (k = 0; k <= 3; ++k) {
        key = k " " c; if (!(key in t)) continue
        n = split(t[key], v, " ")
        for (i = 2; i <= n; ++i) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; --j) {
          x = v[j]; v[j] = v[j - 1]; v[j - 1] = x
        }
        med[k] = v[int((n + 1) / 2)]
        printf "%-10s %-9s %24s %16s\n", name[k], c, sprintf("%.1f-%.1f-%.1f", v[1], med[k], v[n]),
          k == 0 ? "" : sprintf("%.2f", med[0] / med[k])
      }
    }' "$1"
}
if [ -n "$kernels" ]; then
  kernel_csv=$(mktemp)
  "$kernels" --benchmark_repetitions=9 --benchmark_format=csv 2>/dev/null >"$kernel_csv"
  echo
  echo "== horizontal pass, one 6000 -> 2048 px row (µs, min-median-max of 9)"
  printf '%-10s %-9s %24s %16s\n' kernel channels "min-median-max µs" "scalar / kernel"
  kernel_table "$kernel_csv" row
  echo
  echo "== vertical pass, one 6000 px row from 18 rows (µs, min-median-max of 9)"
  printf '%-10s %-9s %24s %16s\n' kernel channels "min-median-max µs" "scalar / kernel"
  kernel_table "$kernel_csv" column
  rm -f "$kernel_csv"
fi
exit $status
