-- A wrk script for the load tests and the benchmark. wrk counts socket errors and statuses
-- above 399 only; this checks every response for the program's exact status, content type
-- and body, and stops each thread after its share of the requests (the first argument
-- after "--"; 0 runs for wrk's whole --duration). Responses that were already on their way
-- when a thread stopped are checked and counted too. A second argument, a size in bytes
-- (0: none), makes every other request a POST with a body of that size.
--
-- A third argument, "follow", follows each request to its response: every request gets a
-- name of its own in its query string ("request=THREAD-N"), and the requests that got no
-- response are named in the report, so that the test can look each one up in the host's
-- own log: a request the host never read was lost to a connection the host closed between
-- requests; one it read and answered was a response lost on the way. It needs one
-- connection per thread (--connections equal to --threads): a thread then has one request
-- at a time on its way, and wrk asks for the next one only once that one is answered, or
-- when it has given up on the connection and opened a new one. With a limit, each thread
-- also writes "thread tenth" as each tenth of its share of the responses is in.

-- The program's answer as the tests' fixture states it, found from this script's own path
-- (tests/hosts/testbed/ in the source tree): the body after the header block's empty line,
-- and the content type the header block gives.
local fixture = (debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "../../cgi-response"
local file = assert(io.open(fixture, "rb"))
local cgi_response = file:read("*a")
file:close()
local blank_line = assert(cgi_response:find("\r\n\r\n", 1, true), fixture .. ": no empty line")
local body = cgi_response:sub(blank_line + 4)
local content_type
for line in cgi_response:sub(1, blank_line + 1):gmatch("([^\r\n]*)\r\n") do
	local name, value = line:match("^([^:]*):[ \t]*(.*)$")
	if name and name:lower() == "content-type" then
		content_type = value
	end
end
assert(content_type, fixture .. ": no content-type field")
local threads = {}
-- How many unanswered requests a thread names; the count goes on past it.
local named_at_most = 100

function setup(thread)
	table.insert(threads, thread)
	thread:set("thread_number", #threads)
end

-- A request made by wrk.format, split at the end of its request line, so that a name can
-- go into each one's target without building the whole request, body and all, again.
local function after_request_line(request)
	return request:sub(request:find("\r\n", 1, true), -1)
end

function init(args)
	limit = tonumber(args[1]) or 0
	responses = 0
	mismatches = 0
	first_mismatch = ""
	closes = 0
	-- Built once: a request is the same bytes every time.
	get = wrk.format("GET")
	local body_size = tonumber(args[2]) or 0
	if body_size > 0 then
		local headers = {["Content-Type"] = "application/octet-stream"}
		for name, value in pairs(wrk.headers) do
			headers[name] = value
		end
		post = wrk.format("POST", nil, headers, string.rep("0123456789abcdef", body_size / 16))
	end
	follow = args[3] == "follow"
	if follow then
		tenth = math.max(1, math.ceil(limit / 10))
		get_rest = after_request_line(get)
		post_rest = post and after_request_line(post)
		target = wrk.path .. (wrk.path:find("?", 1, true) and "&" or "?") .. "request="
	end
	pending = nil
	unanswered = 0
	unanswered_names = ""
	sent = 0
end

local function give_up_on_pending()
	unanswered = unanswered + 1
	if unanswered <= named_at_most then
		unanswered_names = unanswered_names .. " " .. pending
	end
end

function request()
	if thread_number == 1 and not verified then
		-- wrk calls this once on its first thread before it connects, to count the requests
		-- in what it returns, and sends none of it.
		verified = true
		return get
	end
	sent = sent + 1
	local is_post = post and sent % 2 == 0
	if not follow then
		return is_post and post or get
	end
	if pending then
		give_up_on_pending()
	end
	pending = thread_number .. "-" .. sent
	local method, rest = "GET", get_rest
	if is_post then
		method, rest = "POST", post_rest
	end
	return method .. " " .. target .. pending .. " HTTP/1.1" .. rest
end

function response(status, headers, received)
	responses = responses + 1
	pending = nil
	local received_type
	for name, value in pairs(headers) do
		name = name:lower()
		if name == "content-type" then
			received_type = value
		elseif name == "connection" and value:lower() == "close" then
			-- The host said it closes the connection after this response, as Apache does
			-- after MaxKeepAliveRequests; wrk then opens a new one, and loses nothing.
			closes = closes + 1
		end
	end
	if status ~= 200 or received_type ~= content_type or received ~= body then
		mismatches = mismatches + 1
		if first_mismatch == "" then
			first_mismatch = string.format("status %d, content-type %s, body %s",
				status, tostring(received_type), tostring(received))
		end
	end
	if follow and limit > 0 and responses % tenth == 0 and responses < limit then
		-- For a harness that acts while the load runs (it restarts the program).
		io.write("thread tenth\n")
		io.flush()
	end
	if limit > 0 and responses == limit then
		-- wrk itself runs for its whole --duration; this line tells the harness to end it.
		io.write("thread done\n")
		io.flush()
		wrk.thread:stop()
	end
end

local function json_string(text)
	return '"' .. text:gsub('[%c"\\]', function(c)
		return string.format("\\u%04x", c:byte())
	end) .. '"'
end

function done(summary, latency, requests)
	local total, wrong, first, written, closed, lost, names = 0, 0, "", 0, 0, 0, ""
	for _, thread in ipairs(threads) do
		total = total + thread:get("responses")
		wrong = wrong + thread:get("mismatches")
		written = written + thread:get("sent")
		closed = closed + thread:get("closes")
		lost = lost + thread:get("unanswered")
		names = names .. thread:get("unanswered_names")
		-- A request still on its way when wrk's duration ran out got no response either.
		local still = thread:get("pending")
		if still then
			lost = lost + 1
			names = names .. " " .. still
		end
		if first == "" then
			first = thread:get("first_mismatch")
		end
	end
	local seconds = summary.duration / 1e6
	-- One line of JSON for the harness; wrk's own report above it is for people.
	io.write(string.format(
		'{"responses": %d, "mismatches": %d, "first_mismatch": %s, "requests_per_second": %f, '
		.. '"requests_written": %d, "closes_announced": %d, '
		.. '"unanswered": %d, "unanswered_requests": %s, '
		.. '"errors": {"connect": %d, "read": %d, "write": %d, "status": %d, "timeout": %d}, '
		.. '"latency_us": {"50": %d, "90": %d, "99": %d, "max": %d}}\n',
		total, wrong, json_string(first), summary.requests / seconds, written, closed,
		lost, json_string(names:sub(2)),
		summary.errors.connect, summary.errors.read, summary.errors.write,
		summary.errors.status, summary.errors.timeout,
		latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max))
end
