-- One address delegating to one validator, again and again, a hundred requests to a write:
-- the fastest way to give one address a very large claim. The address and validator come from
-- the arguments after "--" (default: claimer, validator).
local batch

init = function(args)
  local address, validator = args[1] or "claimer", args[2] or "validator"
  local one = wrk.format("POST", "/stake", {["Content-Type"] = "application/json"},
    string.format('{"address":"%s","target":"%s","stakeType":"delegator","amount":1000000}',
      address, validator))
  batch = string.rep(one, 100)
end

request = function()
  return batch
end
