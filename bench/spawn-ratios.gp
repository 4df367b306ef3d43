# Bar chart of the per-spawn time ratios; scripts/bench passes data=FILE and output=FILE.
# Each line of the data file: "label" ratio
set terminal pngcairo size 960,540 font "sans,11"
set output output
set title "Time per spawn, as a ratio to a C program that makes one write(2) with libc.so.6"
set style data histograms
set style fill solid 0.8 border -1
set boxwidth 0.7
set logscale y 2
set ylabel "ratio to the libc floor (log scale)"
set grid ytics
set xtics rotate by -20 left nomirror
set key off
set yrange [0.1:*]
set offsets 0, 0, graph 0.1, 0
plot data using 2:xtic(1) linecolor rgb "#4878a8", \
	'' using ($0):2:(sprintf("%.2f", $2)) with labels offset 0,0.8
