#pragma once
// The response tail: the upstream reply the attempt loop (or the variant dispatch) settled
// on becomes the client's answer. A reply below 400 to a cache-eligible request is read
// whole, translated into the client's dialect, stored in the exact and, after a semantic
// miss, the semantic cache, given to output guardrails and PII restoration and answered
// here, without post_response plugins; every other reply goes to `finalize_response`.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "gateway/pipeline/attempts.hpp"
#include "gateway/pipeline/finalize.hpp"
#include "gateway/pipeline/proxied_request.hpp"
#include "net/http/response.hpp"

namespace zarvex::gateway::pipeline {

// `outcome` holds the reply to deliver (its `response` is taken); `in` is what
// finalization needs of it (its parts are taken; it must outlive the call). The cache plan
// is `req.cache`, left by the lookup.
// The same at once, made in `out`, when the reply needs no read of its body and no cache
// takes it (see `finalize_unbuffered`); false, with nothing taken, otherwise.
bool response_tail_now(ProxiedRequest& req, AttemptOutcome& outcome, FinalizeInputs& in,
                       std::optional<net::http::Response>& out);
boost::asio::awaitable<net::http::Response> run_response_tail(ProxiedRequest& req, AttemptOutcome& outcome,
                                                              FinalizeInputs& in);

}  // namespace zarvex::gateway::pipeline
