-- wrk counts only socket errors and statuses above 399; a host that answers 200 with a lost
-- or cut-off response would still look fast. This counts every response that is not status
-- 200 with the 28-byte body, and, when an argument after "--" names one, that content type.

local body = '\r\n{"id": 1, "name": "varko"}'
local threads = {}

function setup(thread)
	table.insert(threads, thread)
end

function init(args)
	content_type = args[1]
	wrong = 0
	first_wrong = ""
end

function response(status, headers, received)
	-- lighttpd passes the program's own spelling on; Apache and nginx write their own.
	local received_type = headers["content-type"] or headers["Content-Type"]
	if status ~= 200 or received ~= body or (content_type and received_type ~= content_type) then
		wrong = wrong + 1
		if first_wrong == "" then
			first_wrong = string.format("status %d, content-type %s, %d-byte body",
				status, tostring(received_type), #received)
		end
	end
end

function done(summary, latency, requests)
	local total, first = 0, ""
	for _, thread in ipairs(threads) do
		total = total + thread:get("wrong")
		if first == "" then
			first = thread:get("first_wrong")
		end
	end
	local errors = summary.errors
	-- The last line, tab-separated, for bench/load.py; wrk's own report above it is for people.
	io.write(string.format("result\t%f\t%d\t%d\t%d\t%s\n",
		summary.requests / (summary.duration / 1e6), summary.requests, total,
		errors.connect + errors.read + errors.write + errors.status + errors.timeout, first))
end
