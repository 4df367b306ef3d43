// The benchmark's Go peer: Go's own net/http/fcgi answering every request with data1's header
// and 28-byte body. It takes its listening socket on standard input, as data1 does from
// data1.socket, and serves every connection nginx opens for as long as nginx keeps it.
package main

import (
	"fmt"
	"net/http"
	"net/http/fcgi"
	"os"
	"os/signal"
	"syscall"
)

var body = []byte("\r\n{\"id\": 1, \"name\": \"varko\"}")

func main() {
	// SIGTERM ends it with status 0, as a service manager expects of a stop.
	stop := make(chan os.Signal, 1)
	signal.Notify(stop, syscall.SIGTERM)
	go func() {
		<-stop
		os.Exit(0)
	}()
	record := http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "application/json; charset=utf-8")
		w.Write(body)
	})
	// nil: accept on standard input.
	if err := fcgi.Serve(nil, record); err != nil {
		fmt.Fprintln(os.Stderr, "fcgi:", err)
		os.Exit(1)
	}
}
