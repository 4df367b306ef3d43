# Bar chart of the per-spawn time ratios; scripts/bench passes data=FILE and output=FILE.
# Each line of the data file: "label" ratio colour (data1's builds stand out from the rest).
set terminal pngcairo size 1100,560 font "sans,11"
set output output
set title "Time per spawn, as a ratio to a C program that makes one write(2) with libc.so.6"
set style fill solid 0.8 border -1
set boxwidth 0.7
set logscale y 2
set ylabel "ratio to the libc floor (log scale)"
set grid ytics
set xtics rotate by -20 left nomirror
set key off
set yrange [0.1:*]
set xrange [-0.6:*]
set offsets 0, 0.6, graph 0.1, 0
plot data using 0:2:3:xtic(1) with boxes linecolor rgb variable, \
	'' using 0:2:(sprintf("%.2f", $2)) with labels offset 0,0.8
