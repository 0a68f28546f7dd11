-- Tables that the gateway writes over ClickHouse's HTTP interface with
-- INSERT ... FORMAT JSONEachRow: one request_logs row per logged request, one
-- request_payloads row per logged request with captured bodies, one
-- provider_health_events row per provider health observation.
--
-- Rows carry no time stamp: `ts` is filled by the server when a row is inserted. It is a
-- MATERIALIZED column so that it is filled for every input format on every server
-- version (ClickHouse 18.16 ignores column defaults for fields missing from JSONEachRow).
-- On servers that have DateTime64, `DateTime64(3) MATERIALIZED now64(3)` keeps
-- millisecond precision; the control plane's analytics read `ts` either way.
--
-- The gateway's inserts work on any server from 18.16 on. The control plane's analytics
-- statements use query parameters, now64 and parseDateTime64BestEffort, window functions and
-- a LEFT JOIN without strictness: they need ClickHouse 21.9 or newer.
--
-- Load one statement at a time, e.g.:
--   curl --data-binary @- 'http://127.0.0.1:8123/' < statement.sql

CREATE TABLE IF NOT EXISTS request_logs
(
    ts DateTime MATERIALIZED now(),
    request_id String,
    trace_id String,
    org_id String,
    team_id String,
    project_id String,
    virtual_key_id String,
    business_unit_id String,
    customer_id String,
    model String,
    provider String,
    target String,
    variant String,
    status UInt16,
    stream UInt8,
    cache_hit UInt8,
    cache_read_tokens UInt32,
    cache_write_tokens UInt32,
    prompt_tokens UInt32,
    completion_tokens UInt32,
    total_tokens UInt32,
    cost_usd Float64,
    unpriced UInt8,
    latency_ms UInt32,
    ttft_ms UInt32,
    error String
)
ENGINE = MergeTree()
PARTITION BY toYYYYMM(ts)
ORDER BY (ts, request_id);

CREATE TABLE IF NOT EXISTS request_payloads
(
    ts DateTime MATERIALIZED now(),
    request_id String,
    request_payload String,
    response_payload String
)
ENGINE = MergeTree()
PARTITION BY toYYYYMM(ts)
ORDER BY (request_id, ts);

CREATE TABLE IF NOT EXISTS provider_health_events
(
    ts DateTime MATERIALIZED now(),
    target_id String,
    provider String,
    source Enum8('passive' = 0, 'probe' = 1, 'llm_call' = 2, 'status_page' = 3),
    outcome Enum8('ok' = 0, 'error' = 1, 'timeout' = 2),
    status_code Nullable(UInt16),
    latency_ms UInt32,
    error_kind Nullable(String)
)
ENGINE = MergeTree()
PARTITION BY toYYYYMM(ts)
ORDER BY (provider, target_id, ts);
