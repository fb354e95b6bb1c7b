#!/usr/bin/env bash
# Whole-process start-up time and idle memory of the desktop program.
#
#   bench/startup.sh [executable] [runs] [idle seconds]
#
# Each run starts the program in a fresh profile (first start: settings and audit log are
# created), waits for the line it prints once its window is painted, lets it idle, then
# reads its resident memory from /proc and ends it. Without a display it re-runs itself
# under Xvfb; QT_QPA_PLATFORM=offscreen measures without any X server instead.
# Figures are reported, never asserted.
set -euo pipefail
cd "$(dirname "$0")/.."

exe=${1:-build/release/src/app/quenmoral-ai}
runs=${2:-5}
idle=${3:-3}

if [ -z "${DISPLAY:-}" ] && [ "${QT_QPA_PLATFORM:-}" != "offscreen" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$exe" "$runs" "$idle"
fi
[ -x "$exe" ] || { echo "no executable at $exe (build it: cmake --build --preset release --target quenmoral-ai)" >&2; exit 1; }

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

printf '%-4s %12s %14s %14s %14s\n' run "shown (ms)" "in main (ms)" "idle RSS (kB)" "peak RSS (kB)"
for run in $(seq 1 "$runs"); do
  profile=$(mktemp -d)
  start=$(now_ms)
  env HOME="$profile" APPDATA="$profile/roaming" LOCALAPPDATA="$profile/local" \
      XDG_CONFIG_HOME="$profile/.config" XDG_DATA_HOME="$profile/.local/share" \
      CODEX_HOME="$profile/.codex" QUENMORAL_STARTUP_MARKER=1 \
      "$exe" >"$profile/out" 2>"$profile/err" &
  pid=$!

  # Bounded wait for the marker: 30 s at most.
  shown=""
  for _ in $(seq 1 6000); do
    if grep -q "window shown" "$profile/out" 2>/dev/null; then
      shown=$(now_ms)
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.005
  done
  if [ -z "$shown" ]; then
    echo "run $run: the window never appeared" >&2
    cat "$profile/err" >&2
    kill "$pid" 2>/dev/null || true
    rm -rf "$profile"
    exit 1
  fi

  sleep "$idle"
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
  in_main=$(sed -n 's/.*window shown \([0-9]*\) ms after main.*/\1/p' "$profile/out")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  rm -rf "$profile"
  printf '%-4s %12s %14s %14s %14s\n' "$run" "$((shown - start))" "$in_main" "$rss" "$hwm"
done
