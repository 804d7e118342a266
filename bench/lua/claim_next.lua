-- Every request claims the next paid address, from the one after cSTART on; once the paid
-- addresses run out the claims are refused, which the report counts as non-2xx replies.
local n = START
request = function()
  n = n + 1
  return wrk.format("GET", "/claim-rewards?address=c" .. n)
end
