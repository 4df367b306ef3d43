# Requests per second through each host, log scale: data1 as a CGI program, as a FastCGI
# responder, and the server's own answer. scripts/bench passes data=FILE and output=FILE.
# Each line of the data file: "host" cgi fastcgi fastcgi-kept-connections ceiling ("-": none).
set terminal pngcairo size 1100,600 font "sans,11"
set output output
set title "Requests per second through each host on 127.0.0.1 (wrk, 16 connections; medians over rounds)"
set datafile missing "-"
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set logscale y 10
set yrange [100:*]
set ylabel "requests per second (log scale)"
set grid ytics
set key below
plot data using 2:xtic(1) title "data1 as a CGI program (nginx: fcgiwrap)" linecolor rgb "#A0A0A0", \
	'' using 3 title "data1's FastCGI responder, the deploy file" linecolor rgb "#4878A8", \
	'' using 4 title "the same, nginx keeping its connections" linecolor rgb "#88B0D8", \
	'' using 5 title "the server's own answer (return 200 or a static file)" linecolor rgb "#404040"
