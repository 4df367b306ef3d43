# shellcheck shell=bash
# Sourced by the packaging tests: what every run of data1 must give, checked byte for byte.

fail() {
	echo "FAIL: $*" >&2
	exit 1
}

# The CGI program's answer as the tests' fixture states it, byte for byte: a header block
# that runs to the first empty line and includes it, then the body.
cgi_response=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/cgi-response
[[ -f $cgi_response ]] || fail "no $cgi_response"

# What a client receives as the body: everything after the header block, CR LF included.
expected_body() { sed '1,/^\r$/d' "$cgi_response"; }

# has_expected_fields HEADERS: each field of the header block, in any case, is a line of
# HEADERS (a head as curl --dump-header writes it).
has_expected_fields() {
	local field
	while IFS= read -r field; do
		[[ $field == $'\r' ]] || grep -qixF -- "$field" "$1" || return 1
	done < <(sed '/^\r$/q' "$cgi_response")
}

# check_run OUT ERR STATUS [fastcgi]: the files holding one run's standard output and error,
# and its exit status; with fastcgi, of a FastCGI client, which gets the responder's answer:
# the same bytes with the body's length in a field ahead of them.
check_run() {
	local expected
	[[ $3 == 0 ]] || fail "exit status $3; standard error: $(head -c 200 "$2")"
	[[ -s $2 ]] && fail "wrote to standard error: $(head -c 200 "$2")"
	expected=$(mktemp)
	[[ ${4-} != fastcgi ]] || printf 'content-length: %s\r\n' "$(expected_body | wc -c)" >"$expected"
	cat "$cgi_response" >>"$expected"
	if ! cmp -s "$expected" "$1"; then
		echo "expected:" >&2
		od -c "$expected" >&2
		echo "got:" >&2
		od -c "$1" >&2
		rm -f "$expected"
		fail "the response is not the expected bytes"
	fi
	rm -f "$expected"
}
