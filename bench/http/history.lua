-- wrk script: the newest history page of one session over the three-segment RPC.
-- Session id and page size from the environment (HISTORY_SESSION, HISTORY_LIMIT).
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = string.format('{"sessionId":"%s","limit":%s}', os.getenv("HISTORY_SESSION"), os.getenv("HISTORY_LIMIT") or "200")
