#!/bin/sh
# What an operator might write instead: the response from a POSIX shell script.
printf 'content-type: application/json; charset=utf-8\r\n\r\n\r\n{"id": 1, "name": "varko"}'
