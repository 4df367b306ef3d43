"""The test bed: real web servers from Debian's packages, started on loopback with data1 under
them from the files in deploy/ (server.py, hosts.py), and wrk's check of every response."""
