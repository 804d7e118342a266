-- Every request stakes a validator address never staked before. Each wrk thread has a Lua state
-- of its own, so each takes its own name from setup() and counts from there: no two requests of
-- one run, whichever thread sends them, name the same address. PREFIX keeps runs apart.
local threads = 0
setup = function(thread)
  threads = threads + 1
  thread:set("name", string.format("PREFIX-t%d-", threads))
end

local n = 0
request = function()
  n = n + 1
  return wrk.format("POST", "/stake", {["Content-Type"] = "application/json"},
    string.format('{"address":"%s%d","stakeType":"validator","amount":1000}', name or "PREFIX-", n))
end

-- wrk prints percentiles up to the 99th; a stall of a few requests shows only further out.
done = function(summary, latency, requests)
  io.write(string.format("tail: %d us at 99.9%%, %d us at most\n", latency:percentile(99.9),
    latency.max))
end
