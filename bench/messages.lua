-- wrk script for the Anthropic-dialect client: the bench-peers chat request (chat.lua) as an
-- equivalent POST /v1/messages body (the same model, system text, user and assistant turns,
-- temperature, max_tokens and user). Loaded after chat.lua, whose done() prints the
-- BENCH_RESULT line; BENCH_STREAM=1 asks for a streamed answer. bench/gateway_stream.sh uses it.

local stream = os.getenv("BENCH_STREAM") == "1"

local system_msg = "You are a concise assistant for a benchmark. Answer in plain text, "
  .. "without markdown, in at most two sentences. Prefer exact figures over vague "
  .. "wording, and say so plainly when you do not know an answer. Keep units "
  .. "explicit (requests per second, milliseconds, megabytes) in every reply."
local user_msg = "Our service receives chat requests of about one kilobyte each and "
  .. "forwards them to a model provider. Which three measurements matter most "
  .. "when comparing two gateways that sit in front of the same upstream, and why "
  .. "should tail latency be reported next to the mean throughput figure?"
local assistant_msg = "Throughput at a fixed concurrency, latency percentiles such as "
  .. "p50, p90 and p99, and the memory and CPU the gateway uses while serving that "
  .. "load. Tail latency shows queueing that an average hides, and it is what "
  .. "users feel when the gateway is busy."

wrk.body = '{"model":"gpt-4o-mini","system":"' .. system_msg .. '","messages":['
  .. '{"role":"user","content":"' .. user_msg .. '"},'
  .. '{"role":"assistant","content":"' .. assistant_msg .. '"}],'
  .. '"temperature":0.2,"max_tokens":256,"metadata":{"user_id":"bench-peers"}'
  .. (stream and ',"stream":true' or ',"stream":false')
  .. '}'
wrk.headers["anthropic-version"] = "2023-06-01"
