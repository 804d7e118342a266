-- Re-stakes as many validators as there are connections, each wrk thread its own: the requests
-- of one thread take its addresses in turn, so no record is shared between threads and none is
-- written by every connection at once, and after each address's first stake nothing grows.
-- wrk gives request() no connection, so an address is not tied to one; with every connection
-- waiting for its reply before it sends again, each address is re-staked about as often as a
-- connection sends. The count an address set holds comes after "--" (default 1); PREFIX keeps
-- runs apart.
local threads = 0
setup = function(thread)
  threads = threads + 1
  thread:set("name", string.format("PREFIX-t%d-", threads))
end

local count, n = 1, 0
init = function(args)
  count = tonumber(args[1]) or 1
end

request = function()
  n = n % count + 1
  return wrk.format("POST", "/stake", {["Content-Type"] = "application/json"},
    string.format('{"address":"%s%d","stakeType":"validator","amount":1000}', name or "PREFIX-",
      n))
end
