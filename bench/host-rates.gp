# Requests per second through each host, log scale: data1 as a CGI program, as a FastCGI
# responder, and the server's own answer. scripts/bench passes data=FILE and output=FILE.
# Each line of the data file: "host" cgi fastcgi-deploy-file fastcgi-other-connections ceiling
# ("-": none). Each bar carries its figure; RESULTS.md has them as a table beside the chart.
set terminal pngcairo size 1100,640 font "sans,11"
set output output
set title "Requests per second through each host on 127.0.0.1 (wrk, 16 connections; medians over rounds)"
set datafile missing "-"
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set logscale y 10
set yrange [100:*]
set offsets 0, 0, graph 0.12, 0
set ylabel "requests per second (log scale)"
set format y "%.0s%c"
set grid ytics
set key below
# The middle of bar i (0-3) of a group of four with a gap of one bar.
bar(i) = $0 + (i - 1.5) / 5.0
plot data using 2:xtic(1) title "data1's default build (the release preset) as a CGI program (nginx: through fcgiwrap)" linecolor rgb "#A0A0A0", \
	'' using 3 title "data1's FastCGI responder, the deploy file" linecolor rgb "#4878A8", \
	'' using 4 title "nginx only: the deploy file with the other kind of connection to the responder" linecolor rgb "#88B0D8", \
	'' using 5 title "the server's own answer (return 200 or a static file)" linecolor rgb "#404040", \
	for [i=0:3] '' using (bar(i)):(column(i + 2)):(sprintf("%.0f", column(i + 2))) with labels rotate by 90 left offset 0,0.5 font "sans,9" notitle
