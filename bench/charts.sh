#!/usr/bin/env bash
# Draws the performance document's charts from the figures the benches of one `make bench` run
# left in $BENCH_OUT (build/bench): http.tsv from bench/http.sh, epoch.tsv from bench/epoch.py.
# Writes http.png, epoch.png and run.txt, which says what the run was made on, into
# $BENCH_OUT/images; `make charts` copies them into docs/images when they are meant to be
# committed. Every chart names the same run in its title, so a chart cannot be read apart from
# where it came from.
#
# Environment: BENCH_OUT (build/bench), IMAGES ($BENCH_OUT/images).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench_out=${BENCH_OUT:-$root/build/bench}
images=${IMAGES:-$bench_out/images}

die() {
  echo "bench/charts.sh: $*" >&2
  exit 1
}
command -v gnuplot >/dev/null || die "gnuplot is missing (scripts/install-deps bench installs it)"
for f in http.tsv epoch.tsv; do
  [ -s "$bench_out/$f" ] || die "$bench_out/$f is missing: bench/http.sh and bench/epoch.py write it"
done
mkdir -p "$images"

# The run each chart comes from, as its bench recorded it (date, commit, load), and the machine.
run_of() { sed -n 's/^# run: //p' "$1" | head -1; }
http_run=$(run_of "$bench_out/http.tsv")
epoch_run=$(run_of "$bench_out/epoch.tsv")
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
machine="$(nproc --all) x $cpu ($(nproc) of them allowed to make bench), $(c++ --version | head -1)"
{
  echo "bench/http.sh: $http_run"
  echo "bench/epoch.py: $epoch_run"
  echo "machine: $machine"
} >"$images/run.txt"
stamp() { echo "make bench: $1; $(nproc --all) x $cpu"; }

# Requests per second and CPU per request, the node beside nginx giving the same replies, and
# beside the base (an earlier commit's node) when the run had one: its columns follow nginx's.
# Each bar carries the range of its rounds, from the lowest and highest columns that follow the
# medians (four a server: requests/s low and high, CPU low and high).
rps_base='' cpu_base='' beside="nginx" ranges=8
if head -2 "$bench_out/http.tsv" | grep -q 'base_rps'; then
  base_label=$(sed -n 's/^# run: .*, base \([^,]*\),.*/\1/p' "$bench_out/http.tsv" | head -1)
  ranges=11
  rps_base=", \"\" using 8:$((ranges + 8)):$((ranges + 9)) title \"node at ${base_label:-base}\" lc rgb \"#e08a00\""
  cpu_base=", \"\" using 9:$((ranges + 10)):$((ranges + 11)) title \"node at ${base_label:-base}\" lc rgb \"#e08a00\""
  beside="nginx and the node at ${base_label:-base}"
fi
gnuplot <<GNUPLOT
set terminal pngcairo size 1100,520 font "DejaVu Sans,10"
set output "$images/http.png"
set datafile separator "\t"
set datafile commentschars "#"
# Below the plots, where no bar can be under it.
set key autotitle columnhead outside bottom center horizontal
set style data histograms
set style histogram errorbars gap 1 lw 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
set xtics rotate by -25 left nomirror
set multiplot layout 1,2 title "HTTP, node beside $beside (nginx returns the node's replies as fixed text): medians of the rounds, bars from lowest to highest, 50 keep-alive connections\n{/*0.85 $(stamp "$http_run")}"
set title "requests per second (higher is better)"
set yrange [0:*]
plot "$bench_out/http.tsv" using 2:$ranges:$((ranges + 1)):xtic(1) title "node" lc rgb "#2456c9", \
     "" using 3:$((ranges + 4)):$((ranges + 5)) title "nginx" lc rgb "#9aa3b0"$rps_base
set title "CPU per request, microseconds (lower is better)"
plot "$bench_out/http.tsv" using 4:$((ranges + 2)):$((ranges + 3)):xtic(1) title "node" lc rgb "#2456c9", \
     "" using 5:$((ranges + 6)):$((ranges + 7)) title "nginx" lc rgb "#9aa3b0"$cpu_base
unset multiplot
GNUPLOT

# Every probe's latency over time, across the distribution ten seconds after start.
gnuplot <<GNUPLOT
set terminal pngcairo size 1100,520 font "DejaVu Sans,10"
set output "$images/epoch.png"
set datafile separator "\t"
set title "Registry calls across the distribution: every probe's latency\n{/*0.85 $(stamp "$epoch_run")}"
set xlabel "seconds after the node started"
set ylabel "latency, milliseconds (log scale)"
set logscale y
set yrange [0.02:200]
set grid xtics ytics
set bmargin 6
set key at screen 0.5, screen 0.04 center horizontal
set arrow from 10, graph 0 to 10, graph 1 nohead dt 2 lc rgb "#b3261e"
set label "distribution starts (10 s)" at 10.1, graph 0.93 textcolor rgb "#b3261e"
set arrow from graph 0, first 50 to graph 1, first 50 nohead dt 3 lc rgb "#5b6473"
set label "goal: every call within 50 ms" right at graph 0.99, first 62 textcolor rgb "#5b6473"
# Thousands of points, each drawn small; the key gets larger ones of its own to be seen.
plot "$bench_out/epoch.tsv" using (\$2 == 0 ? \$1 : 1/0):3 with points pt 7 ps 0.3 \
       lc rgb "#2456c9" notitle, \
     "" using (\$2 == 1 ? \$1 : 1/0):3 with points pt 7 ps 0.3 lc rgb "#e08a00" notitle, \
     NaN with points pt 7 ps 1.2 lc rgb "#2456c9" title "claim, unknown address", \
     NaN with points pt 7 ps 1.2 lc rgb "#e08a00" \
       title "unstake 0 by a staked validator (takes the registry's lock)"
GNUPLOT

echo "bench/charts.sh: drew $images/http.png and $images/epoch.png from the runs in $images/run.txt"
