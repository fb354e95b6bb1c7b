#!/usr/bin/env bash
# Whole-process start-up time and idle memory of the desktop program, beside a bare Qt window.
#
#   bench/startup.sh [--runs N] [--idle-seconds S] [--idle-minutes M]
#                    [--program EXE] [--floor EXE] [--before EXE]
#
# The program and the floor (bench/floor_window.cpp: one label, same Qt, same fonts) run
# alternately, N times each (default 7), on one display, each run in a fresh profile (first
# start: settings and audit log are created). A run times the launch up to the line the
# window prints once it is painted, lets the process idle S seconds (default 3), then reads
# its memory from /proc and ends it. Printed: one row per run, the medians, and last the two
# ratios program/floor.
#
# --idle-minutes M (default 0: skipped) then starts the program once more, closes its window
# into the tray (a stand-in tray owns the display: bench/tray_host.py) and reports the
# process's wake-ups (context switches of all its threads) and CPU time over M minutes.
#
# --before EXE adds an earlier build of the program to the rotation (with its assets folder
# beside it), for before/after figures taken in one run on one load.
#
# Without a display it re-runs itself under Xvfb. Figures are reported, never asserted.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=7
idle_seconds=3
idle_minutes=0
program=build/release/src/app/quenmoral-ai
floor=build/release/bench/bench_floor_window
before=""
original_args=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --idle-seconds) idle_seconds=$2; shift 2 ;;
    --idle-minutes) idle_minutes=$2; shift 2 ;;
    --program) program=$2; shift 2 ;;
    --floor) floor=$2; shift 2 ;;
    --before) before=$2; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--idle-seconds S] [--idle-minutes M] [--program EXE] [--floor EXE] [--before EXE]" >&2
       exit 2 ;;
  esac
done

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "${original_args[@]}"
fi
kinds=(program floor)
[ -n "$before" ] && kinds=(before program floor)
for exe in "$program" "$floor" ${before:+"$before"}; do
  [ -x "$exe" ] || { echo "no executable at $exe (cmake --build --preset release --target quenmoral-ai bench_floor_window)" >&2; exit 1; }
done

# Milliseconds since the epoch, without starting a process.
now_ms() {
  local t=${EPOCHREALTIME/[^0-9]/}
  echo $((t / 1000))
}

median() {
  printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'
}

status_field() {  # status_field PID NAME -> kB
  awk -v name="$2:" '$1 == name {print $2}' "/proc/$1/status"
}

# Resident pages of font files (.ttf, .ttc, .otf and their kin): the faces the window draws in.
font_rss() {  # font_rss PID -> kB
  awk '/^[0-9a-f]+-[0-9a-f]+ / { font = ($6 ~ /\.(ttf|ttc|otf|otc|pfb)$/) }
       font && $1 == "Rss:" { sum += $2 } END { print sum + 0 }' "/proc/$1/smaps"
}

profile=""
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  [ -n "$profile" ] && rm -rf "$profile"
  return 0
}
trap cleanup EXIT

# Starts EXE in a fresh profile and waits (30 s at most) for its "window shown" line. Sets
# pid, profile, shown_ms (launch to line, as seen from here) and in_main_ms (as the process
# itself measured from the start of main).
launch() {
  local exe=$1 line start
  profile=$(mktemp -d)
  mkfifo "$profile/out"
  start=$(now_ms)
  env HOME="$profile" APPDATA="$profile/roaming" LOCALAPPDATA="$profile/local" \
      XDG_CONFIG_HOME="$profile/.config" XDG_DATA_HOME="$profile/.local/share" \
      CODEX_HOME="$profile/.codex" QUENMORAL_STARTUP_MARKER=1 \
      "$exe" >"$profile/out" 2>"$profile/err" &
  pid=$!
  exec {out_fd}<"$profile/out"
  shown_ms=""
  while IFS= read -r -t 30 -u "$out_fd" line; do
    if [[ $line == *"window shown "* ]]; then
      shown_ms=$(($(now_ms) - start))
      in_main_ms=$(sed -n 's/.*window shown \([0-9]*\) ms after main.*/\1/p' <<<"$line")
      break
    fi
  done
  if [ -z "$shown_ms" ]; then
    echo "$exe: the window never appeared" >&2
    cat "$profile/err" >&2
    exit 1
  fi
}

finish() {
  exec {out_fd}<&-
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
  rm -rf "$profile"
  profile=""
}

declare -A shown in_main rss hwm anon file fonts
printf '%-8s %4s %11s %13s %14s %14s %14s %14s %12s\n' which run "shown (ms)" "in main (ms)" \
  "idle RSS (kB)" "peak RSS (kB)" "RssAnon (kB)" "RssFile (kB)" "fonts (kB)"
for run in $(seq 1 "$runs"); do
  for which in "${kinds[@]}"; do
    case $which in
      program) exe=$program ;;
      floor) exe=$floor ;;
      before) exe=$before ;;
    esac
    launch "$exe"
    sleep "$idle_seconds"
    shown[$which]+="$shown_ms "
    in_main[$which]+="$in_main_ms "
    r=$(status_field "$pid" VmRSS); rss[$which]+="$r "
    h=$(status_field "$pid" VmHWM); hwm[$which]+="$h "
    a=$(status_field "$pid" RssAnon); anon[$which]+="$a "
    f=$(status_field "$pid" RssFile); file[$which]+="$f "
    t=$(font_rss "$pid"); fonts[$which]+="$t "
    finish
    printf '%-8s %4s %11s %13s %14s %14s %14s %14s %12s\n' "$which" "$run" "$shown_ms" \
      "$in_main_ms" "$r" "$h" "$a" "$f" "$t"
  done
done

echo
printf '%-8s %4s %11s %13s %14s %14s %14s %14s %12s\n' which "" "shown (ms)" "in main (ms)" \
  "idle RSS (kB)" "peak RSS (kB)" "RssAnon (kB)" "RssFile (kB)" "fonts (kB)"
declare -A median_shown median_rss median_fonts
for which in "${kinds[@]}"; do
  # shellcheck disable=SC2086 # the lists are space-separated numbers
  {
    median_shown[$which]=$(median ${shown[$which]})
    median_rss[$which]=$(median ${rss[$which]})
    median_fonts[$which]=$(median ${fonts[$which]})
    printf '%-8s %4s %11s %13s %14s %14s %14s %14s %12s\n' "$which" median \
      "${median_shown[$which]}" "$(median ${in_main[$which]})" "${median_rss[$which]}" \
      "$(median ${hwm[$which]})" "$(median ${anon[$which]})" "$(median ${file[$which]})" \
      "${median_fonts[$which]}"
  }
done

if [ "$idle_minutes" != 0 ]; then
  echo
  tray_log=$(mktemp)
  python3 bench/tray_host.py host >"$tray_log" 2>&1 &
  tray_pid=$!
  for _ in $(seq 1 100); do
    grep -q "tray ready" "$tray_log" && break
    kill -0 "$tray_pid" 2>/dev/null || { cat "$tray_log" >&2; exit 1; }
    sleep 0.05
  done
  launch "$program"
  sleep 3
  python3 bench/tray_host.py close "$pid"
  for _ in $(seq 1 100); do
    python3 bench/tray_host.py shown "$pid" || break
    sleep 0.05
  done
  kill -0 "$pid" 2>/dev/null || { echo "the program ended instead of going to the tray" >&2; exit 1; }
  if python3 bench/tray_host.py shown "$pid"; then
    echo "the window is still shown after the close" >&2
    exit 1
  fi
  # The tray notice of the close goes away by itself; idling is measured after it.
  sleep 15
  hz=$(getconf CLK_TCK)
  # Context switches per thread (name and count), and the process's CPU ticks.
  switches() {
    for task in /proc/"$pid"/task/*; do
      awk -v t="$(basename "$task")" -v name="$(tr ' ' '_' <"$task/comm")" \
        '/^(voluntary|nonvoluntary)_ctxt_switches:/ {n += $2} END {print t, name, n}' \
        "$task/status" 2>/dev/null || true
    done
  }
  ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
  switches_start=$(switches); cpu_start=$(ticks)
  sleep "$((idle_minutes * 60))"
  switches_end=$(switches); cpu_end=$(ticks)
  echo "idle in the tray for $idle_minutes min (window hidden, no task):"
  printf '  %-22s %14s\n' thread "wake-ups/min"
  join -a 2 -e 0 -o 2.2,1.3,2.3 <(sort <<<"$switches_start") <(sort <<<"$switches_end") |
    awk -v m="$idle_minutes" '{printf "  %-22s %14.1f\n", $1, ($3 - $2) / m; total += $3 - $2}
      END {printf "  %-22s %14.1f\n", "all threads", total / m}'
  awk -v b="$cpu_start" -v a="$cpu_end" -v hz="$hz" -v m="$idle_minutes" \
    'BEGIN {printf "  CPU time (user+system): %.2f s in %d min\n", (a - b) / hz, m}'
  finish
  kill "$tray_pid" 2>/dev/null || true
  wait "$tray_pid" 2>/dev/null || true
  rm -f "$tray_log"
fi

echo
# For reading the memory ratio: the floor draws a few glyphs of one weight, the window its
# texts in two weights and several sizes, so font file pages are a large part of the gap.
outside_fonts() { awk -v a="$1" -v b="$2" 'BEGIN { print a - b }'; }
echo "idle RSS outside font files (kB): program $(outside_fonts "${median_rss[program]}" \
  "${median_fonts[program]}"), floor $(outside_fonts "${median_rss[floor]}" \
  "${median_fonts[floor]}"), ratio $(ratio "$(outside_fonts "${median_rss[program]}" \
  "${median_fonts[program]}")" "$(outside_fonts "${median_rss[floor]}" "${median_fonts[floor]}")")"
if [ -n "$before" ]; then
  echo "ratio before/floor, shown time:  $(ratio "${median_shown[before]}" "${median_shown[floor]}")"
  echo "ratio before/floor, idle RSS:    $(ratio "${median_rss[before]}" "${median_rss[floor]}")"
fi
echo "ratio program/floor, shown time: $(ratio "${median_shown[program]}" "${median_shown[floor]}")"
echo "ratio program/floor, idle RSS:   $(ratio "${median_rss[program]}" "${median_rss[floor]}")"
