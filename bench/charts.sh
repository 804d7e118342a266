#!/usr/bin/env bash
# Draws the performance document's charts from the figures the benches of one `make bench` run
# left in $BENCH_OUT (build/bench): http.tsv from bench/http.sh, epoch.tsv from bench/epoch.py.
# Writes docs/images/http.png, docs/images/epoch.png and docs/images/run.txt, which says what
# the run was made on; every chart names the same run in its title, so a chart cannot be read
# apart from where it came from.
#
# Environment: BENCH_OUT (build/bench), IMAGES (docs/images).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench_out=${BENCH_OUT:-$root/build/bench}
images=${IMAGES:-$root/docs/images}

die() {
  echo "bench/charts.sh: $*" >&2
  exit 1
}
command -v gnuplot >/dev/null || die "gnuplot is missing (scripts/install-deps bench installs it)"
for f in http.tsv epoch.tsv; do
  [ -s "$bench_out/$f" ] || die "$bench_out/$f is missing: bench/http.sh and bench/epoch.py write it"
done
mkdir -p "$images"

# The run: when, from which commit (marked when the work tree differed from it), on what.
commit=$(git -C "$root" rev-parse --short HEAD)
git -C "$root" diff --quiet HEAD -- src CMakeLists.txt bench || commit="$commit+changes"
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
compiler=$(c++ --version | head -1)
stamp="make bench, $(date -u '+%Y-%m-%d %H:%M UTC'), commit $commit, $(nproc) x $cpu"
{
  echo "run: $stamp"
  echo "compiler: $compiler"
  echo "load average when the charts were drawn: $(cut -d' ' -f1-3 /proc/loadavg)"
} >"$images/run.txt"

# Requests per second and CPU per request, the node beside nginx giving the same replies.
gnuplot <<GNUPLOT
set terminal pngcairo size 1100,520 font "DejaVu Sans,10"
set output "$images/http.png"
set datafile separator "\t"
set key autotitle columnhead top left
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
set xtics rotate by -25 left nomirror
set multiplot layout 1,2 title "HTTP, node beside nginx: medians of 3 rounds, 50 keep-alive connections\n{/*0.85 $stamp}"
set title "requests per second (higher is better)"
set yrange [0:*]
plot "$bench_out/http.tsv" using 2:xtic(1) title "node" lc rgb "#2456c9", \
     "" using 3 title "nginx" lc rgb "#9aa3b0"
set title "CPU per request, microseconds (lower is better)"
plot "$bench_out/http.tsv" using 4:xtic(1) title "node" lc rgb "#2456c9", \
     "" using 5 title "nginx" lc rgb "#9aa3b0"
unset multiplot
GNUPLOT

# Every probe's latency over time, across the distribution ten seconds after start.
gnuplot <<GNUPLOT
set terminal pngcairo size 1100,520 font "DejaVu Sans,10"
set output "$images/epoch.png"
set datafile separator "\t"
set title "Registry calls across the distribution: every probe's latency\n{/*0.85 $stamp}"
set xlabel "seconds after the node started"
set ylabel "latency, milliseconds (log scale)"
set logscale y
set yrange [0.02:200]
set grid xtics ytics
set key below horizontal
set arrow from 10, graph 0 to 10, graph 1 nohead dt 2 lc rgb "#b3261e"
set label "distribution starts (10 s)" at 10.1, graph 0.93 textcolor rgb "#b3261e"
set arrow from graph 0, first 50 to graph 1, first 50 nohead dt 3 lc rgb "#5b6473"
set label "goal: every call within 50 ms" at graph 0.01, first 62 textcolor rgb "#5b6473"
# Thousands of points, each drawn small; the key gets larger ones of its own to be seen.
plot "$bench_out/epoch.tsv" using (\$2 == 0 ? \$1 : 1/0):3 with points pt 7 ps 0.3 \
       lc rgb "#2456c9" notitle, \
     "" using (\$2 == 1 ? \$1 : 1/0):3 with points pt 7 ps 0.3 lc rgb "#e08a00" notitle, \
     NaN with points pt 7 ps 1.2 lc rgb "#2456c9" title "claim, unknown address", \
     NaN with points pt 7 ps 1.2 lc rgb "#e08a00" \
       title "unstake 0 by a staked validator (takes the registry's lock)"
GNUPLOT

echo "bench/charts.sh: drew $images/http.png and $images/epoch.png ($stamp)"
