-- A wrk script for the load tests and the benchmark. wrk counts socket errors and statuses
-- above 399 only; this checks every response for the program's exact status, content type
-- and body, and stops each thread after its share of the requests (the first argument
-- after "--"; 0 runs for wrk's whole --duration). Responses that were already on their way
-- when a thread stopped are checked and counted too. A second argument, a size in bytes,
-- makes every other request a POST with a body of that size.

local content_type = "application/json; charset=utf-8"
local body = '\r\n{"id": 1, "name": "varko"}'
local threads = {}

function setup(thread)
	table.insert(threads, thread)
end

function init(args)
	limit = tonumber(args[1])
	responses = 0
	mismatches = 0
	first_mismatch = ""
	-- Built once: a request is the same bytes every time.
	get = wrk.format("GET")
	local body_size = tonumber(args[2])
	if body_size then
		local headers = {["Content-Type"] = "application/octet-stream"}
		for name, value in pairs(wrk.headers) do
			headers[name] = value
		end
		post = wrk.format("POST", nil, headers, string.rep("0123456789abcdef", body_size / 16))
	end
	sent = 0
end

function request()
	sent = sent + 1
	if post and sent % 2 == 0 then
		return post
	end
	return get
end

function response(status, headers, received)
	responses = responses + 1
	local received_type
	for name, value in pairs(headers) do
		if name:lower() == "content-type" then
			received_type = value
		end
	end
	if status ~= 200 or received_type ~= content_type or received ~= body then
		mismatches = mismatches + 1
		if first_mismatch == "" then
			first_mismatch = string.format("status %d, content-type %s, body %s",
				status, tostring(received_type), tostring(received))
		end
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
	local total, wrong, first = 0, 0, ""
	for _, thread in ipairs(threads) do
		total = total + thread:get("responses")
		wrong = wrong + thread:get("mismatches")
		if first == "" then
			first = thread:get("first_mismatch")
		end
	end
	local seconds = summary.duration / 1e6
	-- One line of JSON for the harness; wrk's own report above it is for people.
	io.write(string.format(
		'{"responses": %d, "mismatches": %d, "first_mismatch": %s, "requests_per_second": %f, '
		.. '"errors": {"connect": %d, "read": %d, "write": %d, "status": %d, "timeout": %d}, '
		.. '"latency_us": {"50": %d, "90": %d, "99": %d, "max": %d}}\n',
		total, wrong, json_string(first), summary.requests / seconds,
		summary.errors.connect, summary.errors.read, summary.errors.write,
		summary.errors.status, summary.errors.timeout,
		latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max))
end
