-- Fills a fresh node with an even mix of registry calls, taken in turn: a claim by an earlier
-- validator, a new validator, a delegation to an earlier validator and a partial unstake by an
-- earlier delegator, the earlier ones picked at random. Before the distribution every claim is
-- refused; each still costs one registry call.
-- wrk calls request() once before the run to check the script and never sends that request;
-- the turn starts with a claim, so the request lost is one whose loss changes nothing.
local n, validators, delegators = 0, 0, 0
local json = {["Content-Type"] = "application/json"}
math.randomseed(7919)

request = function()
  n = n + 1
  local turn = n % 4
  if turn == 1 then
    -- v0 never exists: the claims made before the first validator are refused like the rest.
    return wrk.format("GET", string.format("/claim-rewards?address=v%d",
      math.random(0, validators)))
  elseif turn == 2 then
    validators = validators + 1
    return wrk.format("POST", "/stake", json, string.format(
      '{"address":"v%d","stakeType":"validator","amount":1000000}', validators))
  elseif turn == 3 then
    delegators = delegators + 1
    return wrk.format("POST", "/stake", json, string.format(
      '{"address":"d%d","target":"v%d","stakeType":"delegator","amount":500000}',
      delegators, math.random(validators)))
  end
  return wrk.format("POST", "/unstake", json, string.format(
    '{"address":"d%d","amount":100000}', math.random(delegators)))
end
