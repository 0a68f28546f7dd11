#pragma once
// The gateway's upstream send behind the provider queues and the semantic cache: each call
// goes through the shared upstream client pool with `send_upstream` / `send_upstream_raw`.

#include <memory>

#include "gateway/admission/provider_queues.hpp"
#include "proxy/upstream/pool.hpp"

namespace zarvex::gateway {

std::shared_ptr<admission::UpstreamSender> new_pool_upstream_sender(std::shared_ptr<proxy::UpstreamClientPool> pool);

}  // namespace zarvex::gateway
