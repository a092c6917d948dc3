#!/usr/bin/env bash
# Prepares generated photos the way a publishing run does and times the same job
# with vipsthumbnail and ImageMagick in the same run, side by side.
#
#   bench/run.sh PREPARE_BINARY [WORK_DIR [COLOUR_SHARE_BINARY]]
#
# Prints the median wall time of each tool, the ratio of ours to each peer and the
# peak resident memory of each. The peers come from scripts/bootstrap. With the
# colour_share tool, also the share of a 24 MP preparation spent converting an
# Adobe RGB photo to sRGB.
set -euo pipefail

prepare=$(realpath "$1")
work=${2:-build/bench}
colour_share=${3:+$(realpath "$3")}
adobe_rgb=/usr/share/color/icc/colord/AdobeRGB1998.icc
runs=${BENCH_RUNS:-10}
font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf

for tool in hyperfine vipsthumbnail vips convert /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing, run scripts/bootstrap" >&2; exit 1; }
done

mkdir -p "$work/out"
work=$(realpath "$work")
cd "$work"

# Deterministic inputs, made once: a 24 MP photo-like JPEG (plasma clouds, blurred,
# then sensor-like noise; quality 92, 4:2:0, about 9.5 MB), and 12 MP PNG and WebP.
if [ ! -f photo24.jpg ]; then
  echo "bench: generating inputs (about 20 s)"
  convert -seed 42 -size 6000x4000 plasma:fractal -blur 0x2 -seed 42 -attenuate 0.6 \
    +noise Gaussian -quality 92 -sampling-factor 2x2 photo24.jpg
fi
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
[ -f photo12.webp ] || vips copy photo12.png 'photo12.webp[Q=90]'

preset='{"content":{"kind":"text","text":"© Studio"},"position":"bottomRight","opacity":0.7,"scale":0.15,"margin":0.03,"maxDimension":2048}'

ours_cmd() { echo "$prepare $1 out/ours.$2 '$preset'"; }
vips_cmd() {
  local save
  case $2 in
    jpg) save='[Q=75,strip,subsample-mode=off]' ;;
    png) save='[strip]' ;;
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

median_ms() { # column 4 of hyperfine's CSV is the median in seconds; commands are named
  awk -F, -v row="$2" 'NR == row + 1 { printf "%.1f", $4 * 1000 }' "$1"
}

echo "cores: $(nproc)   runs per tool: $runs"
status=0
for input in photo24.jpg photo12.png photo12.webp; do
  ext=${input##*.}
  cmds=("$(ours_cmd "$input" "$ext")" "$(vips_cmd "$input" "$ext")")
  names=(orrisdune-prepare vipsthumbnail)
  if [ "$ext" != webp ]; then # this ImageMagick build reads no WebP
    cmds+=("$(im_cmd "$input" "$ext")")
    names+=(imagemagick)
  fi
  named=()
  for i in "${!cmds[@]}"; do named+=(--command-name "${names[$i]}" "${cmds[$i]}"); done
  hyperfine -N --warmup 1 --runs "$runs" --export-csv "out/$ext.csv" "${named[@]}" >/dev/null
  ours=$(median_ms "out/$ext.csv" 1)
  echo
  echo "== $input ($(du -h "$input" | cut -f1))"
  printf '%-18s %12s %14s %14s\n' tool "median ms" "ours / tool" "peak RSS MiB"
  for i in "${!cmds[@]}"; do
    ms=$(median_ms "out/$ext.csv" $((i + 1)))
    ratio=$(awk -v a="$ours" -v b="$ms" 'BEGIN { printf "%.2f", a / b }')
    rss=$(peak_rss_mib "${cmds[$i]}")
    printf '%-18s %12s %14s %14s\n' "${names[$i]}" "$ms" "$ratio" "$rss"
    if [ "$ext" = jpg ]; then
      case ${names[$i]} in
        vipsthumbnail) target=0.9 ;;
        imagemagick) target=0.5 ;;
        *) target= ;;
      esac
      if [ -n "$target" ] && awk -v r="$ratio" -v t="$target" 'BEGIN { exit !(r > t) }'; then
        echo "   above the target of $target x ${names[$i]}"; status=1
      fi
      if [ "${names[$i]}" = orrisdune-prepare ] && awk -v m="$rss" 'BEGIN { exit !(m > 160) }'; then
        echo "   above the 160 MiB memory target"; status=1
      fi
    fi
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
printf '%-18s %24s %14s %14s\n' tool "min-median-max ms" "ours / tool" "peak RSS MiB"
ours=$(median_ms out/preview.csv 1)
for i in 0 1; do
  spread=$(awk -F, -v row=$((i + 2)) 'NR == row { printf "%.1f-%.1f-%.1f", $7 * 1000, $4 * 1000, $8 * 1000 }' out/preview.csv)
  ms=$(median_ms out/preview.csv $((i + 1)))
  ratio=$(awk -v a="$ours" -v b="$ms" 'BEGIN { printf "%.2f", a / b }')
  printf '%-18s %24s %14s %14s\n' "${preview_names[$i]}" "$spread" "$ratio" "$(peak_rss_mib "${preview_cmds[$i]}")"
done
if awk -v r="$ratio" 'BEGIN { exit !(r > 1.0) }'; then
  echo "   the preview is slower than vipsthumbnail"; status=1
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
exit $status
