-- wrk: each request asks for 1 MiB at a random offset of a file whose size is the
-- script's one argument.
local size
local span = 1048576

function init(args)
  size = tonumber(args[1])
  math.randomseed(os.time() + tonumber(tostring({}):sub(8), 16))
end

function request()
  local start = math.random(0, size - span)
  return wrk.format("GET", nil, { ["Range"] = "bytes=" .. start .. "-" .. (start + span - 1) })
end

function done(summary, latency, requests)
  local bad = summary.errors.status + summary.errors.read + summary.errors.connect
  if bad > 0 then io.stderr:write("errors: " .. bad .. "\n") end
end
