#!/usr/bin/env bash
# Start-up of the largest valid workload (2048 tiles whose images fill all 643 frames, a package
# of about 1.25 GiB) beside the floors measured in the same run: reading the package file into
# one fresh buffer, and copying the framed bytes of the load once. Prints the phases' wall time
# and peak resident memory and the three start-up ratios.
#
#   perf/startup.sh [--tile-image-bytes N] [--tiles N]
#
# Needs about 1.3 GiB of disk and 4 GiB of memory while it runs; the workload is deleted at the
# end. Builds the release preset's programs first. The machine is shared: run it at a quiet
# moment, and compare ratios, not single times.
set -euo pipefail
cd "$(dirname "$0")/.."

tiles=2048
image_bytes=637856
while [[ $# -gt 0 ]]; do
  case "$1" in
    --tiles) tiles="$2"; shift 2 ;;
    --tile-image-bytes) image_bytes="$2"; shift 2 ;;
    *) echo "usage: perf/startup.sh [--tile-image-bytes N] [--tiles N]" >&2; exit 2 ;;
  esac
done

cmake --preset release >/dev/null
cmake --build --preset release --target zel_make_workload zel_host_exchange_bench zel_startup_measure >/dev/null

workload="$(mktemp -d "${TMPDIR:-/tmp}/zel_startup.XXXXXX")"
trap 'rm -rf "$workload"' EXIT
build/release/bin/zel_make_workload "$workload" --tiles "$tiles" --tile-image-bytes "$image_bytes" \
  --invocations 1 >/dev/null
ZEL_LOG=off build/release/bin/zel_startup_measure "$workload" build/release/bin/zel_host_exchange_bench
