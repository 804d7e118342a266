-- Every request stakes a validator address never staked before: PREFIX1, PREFIX2, ...
local n = 0
request = function()
  n = n + 1
  return wrk.format("POST", "/stake", {["Content-Type"] = "application/json"},
    string.format('{"address":"PREFIX%d","stakeType":"validator","amount":AMOUNT}', n))
end
