#pragma once
// The gateway's upstream sender: each call goes through the shared upstream client pool with
// `send_upstream` / `send_upstream_raw`.

#include <memory>

#include "proxy/send/upstream_sender.hpp"
#include "proxy/upstream/pool.hpp"

namespace zarvex::proxy {

std::shared_ptr<UpstreamSender> new_pool_upstream_sender(std::shared_ptr<UpstreamClientPool> pool);

}  // namespace zarvex::proxy
