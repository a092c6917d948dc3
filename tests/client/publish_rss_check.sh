#!/usr/bin/env bash
# A publishing run holds at most its look-ahead of photos beyond the one being
# sent: its peak memory stays within (look-ahead + 1) preparations of one photo.
#
#   publish_rss_check.sh PUBLISH_RSS_PROBE WORK_DIR
set -euo pipefail
probe=$1
dir=$2/rss-photos
count=8
slack_kib=$((32 * 1024)) # thread stacks, the client's buffers, the listing

if [ "$(find "$dir" -name '*.jpg' 2>/dev/null | wc -l)" -ne "$count" ]; then
  rm -rf "$dir"
  "$probe" generate "$dir" "$count"
fi
field() { sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p"; }
one=$("$probe" prepare "$dir/photo00.jpg" | field peakRssKiB)
run=$("$probe" publish "$dir")
photos=$(field photos <<<"$run")
ahead=$(field lookAhead <<<"$run")
peak=$(field peakRssKiB <<<"$run")
limit=$((one * (ahead + 1) + slack_kib))
echo "one photo: $one KiB; run of $photos with look-ahead $ahead: $peak KiB (limit $limit KiB)"
[ "$photos" -eq "$count" ] || { echo "the run sent $photos of $count photos"; exit 1; }
[ "$peak" -le "$limit" ] || { echo "the run held more than its look-ahead"; exit 1; }
