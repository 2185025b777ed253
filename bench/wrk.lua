-- One wrk script for every HTTP side of the benchmark, chosen by BENCH_MODE:
--   get     GET BENCH_PATH (downloads, static file), with BENCH_COOKIE if set
--   search  POST /search with a JSON body per line of BENCH_QUERIES
--           (tab-separated: query, page, page size), each wrk thread
--           starting at its own line
--   login   POST /api/login for bench0001..bench<BENCH_USERS> with BENCH_PASSWORD
-- done() prints one RESULT line that bench/run reads.

local mode = os.getenv("BENCH_MODE") or "get"
local cookie = os.getenv("BENCH_COOKIE") or ""
local counter = 0
local fixed
local bodies = {}

local thread_index = 0
function setup(thread)
    thread:set("index", thread_index)
    thread_index = thread_index + 1
end

local function json_string(s)
    return '"' .. s:gsub('[%c"\\]', function(c)
        return string.format("\\u%04x", c:byte())
    end) .. '"'
end

function init(args)
    local headers = {}
    if cookie ~= "" then headers["Cookie"] = "mysession=" .. cookie end
    counter = (index or 0) * 1009
    if mode == "get" then
        fixed = wrk.format("GET", os.getenv("BENCH_PATH") or "/", headers)
    elseif mode == "search" then
        headers["Content-Type"] = "application/json"
        for line in io.lines(os.getenv("BENCH_QUERIES")) do
            if line ~= "" and line:sub(1, 1) ~= "#" then
                local q, page, size = line:match("^([^\t]*)\t([^\t]*)\t([^\t]*)$")
                local body = '{"query":' .. json_string(q) .. ',"pageid":' .. page ..
                    ',"pagesize":' .. size .. '}'
                bodies[#bodies + 1] = wrk.format("POST", "/search", headers, body)
            end
        end
    elseif mode == "login" then
        headers["Content-Type"] = "application/x-www-form-urlencoded"
        local users = tonumber(os.getenv("BENCH_USERS") or "1000")
        local password = os.getenv("BENCH_PASSWORD") or "bench-pass"
        for i = 1, users do
            local body = string.format("username=bench%04d&password=%s", i, password)
            bodies[#bodies + 1] = wrk.format("POST", "/api/login", headers, body)
        end
    end
end

function request()
    if fixed then return fixed end
    counter = counter + 1
    return bodies[counter % #bodies + 1]
end

function done(summary, latency, requests)
    local e = summary.errors
    io.write(string.format(
        "RESULT requests=%d duration_us=%d bytes=%d connect_err=%d read_err=%d write_err=%d " ..
        "status_err=%d timeouts=%d p50_us=%d p90_us=%d p99_us=%d max_us=%d\n",
        summary.requests, summary.duration, summary.bytes, e.connect, e.read, e.write,
        e.status, e.timeout, latency:percentile(50), latency:percentile(90),
        latency:percentile(99), latency.max))
end
