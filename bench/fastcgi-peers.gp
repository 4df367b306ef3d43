# Requests per second through nginx with a worker per server CPU: data1's responder beside
# php-fpm, Go's net/http/fcgi and nginx's own return 200, at each concurrency.
# scripts/bench passes data=FILE and output=FILE. Each line of the data file: "concurrency"
# then the rows in bench/peers_report.py's order. Each bar carries its figure in thousands.
set terminal pngcairo size 1100,640 font "sans,11"
set output output
set title "Requests per second through nginx, a worker per server CPU (wrk on CPUs of its own; medians over rounds)"
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set yrange [0:*]
set offsets 0, 0, graph 0.1, 0
set ylabel "requests per second"
set format y "%.0s%c"
set grid ytics
set key below maxrows 2
bar(i) = $0 + (i - 2.5) / 7.0
plot data using 2:xtic(1) title "data1, a new connection per request" linecolor rgb "#88B0D8", \
	'' using 3 title "data1, kept connections" linecolor rgb "#4878A8", \
	'' using 4 title "php-fpm 8.2 (opcache, pm static)" linecolor rgb "#C08040", \
	'' using 5 title "Go net/http/fcgi, new connections" linecolor rgb "#B0D090", \
	'' using 6 title "Go net/http/fcgi, kept connections" linecolor rgb "#70A050", \
	'' using 7 title "nginx's own return 200: the ceiling" linecolor rgb "#404040", \
	for [i=0:5] '' using (bar(i)):(column(i + 2)):(sprintf("%.0fk", column(i + 2) / 1000)) with labels offset 0,0.6 font "sans,9" notitle
