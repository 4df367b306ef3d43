#!/usr/bin/python3
# What an operator might write instead: the response from a Python 3 script.
import sys

sys.stdout.buffer.write(
    b'content-type: application/json; charset=utf-8\r\n\r\n\r\n{"id": 1, "name": "varko"}')
