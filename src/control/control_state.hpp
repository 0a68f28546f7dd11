#pragma once
// The shared state of every control-plane handler and layer: reference-counted handles,
// copied per request, none of them changed after start-up (the CORS cell is replaced only
// as a whole, and the store guards itself).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/analytics/analytics_client.hpp"
#include "control/store/config_store.hpp"
#include "core/config/price_records.hpp"
#include "net/async/swap_cell.hpp"
#include "net/http_client/http_client.hpp"
#include "telemetry/control_metrics.hpp"

namespace zarvex::control {

// Which browser origins may call the public router, and the headers a preflight may name.
// Entries are in normalised form: trimmed, no trailing "/", lower case.
struct CorsPolicy {
    std::vector<std::string> allowed_origins;
    std::string allowed_headers;
};

struct ControlState {
    std::shared_ptr<store::ConfigStore> store;
    std::shared_ptr<const core::config::CurrencyConfig> currency;
    std::shared_ptr<const std::string> admin_token;     // trimmed; null when unset or blank
    std::shared_ptr<const std::string> internal_token;  // trimmed; null when unset or blank
    std::shared_ptr<const AnalyticsClient> analytics;   // null: no ClickHouse configured
    std::shared_ptr<const std::string> gateway_url;     // without trailing "/"
    std::shared_ptr<const net::HttpClient> gateway_http;  // the forwarder's client
    // Opening a bridged WebSocket on the gateway: connect and the gateway's handshake answer.
    std::chrono::milliseconds gateway_ws_open_bound{30000};
    std::shared_ptr<net::SwapCell<CorsPolicy>> cors_origins;
    std::shared_ptr<telemetry::ControlMetrics> metrics;    // null: no instruments
};

// A token option as the state holds it: surrounding white space removed, blank as unset.
std::shared_ptr<const std::string> normalise_token(const std::optional<std::string>& token);

}  // namespace zarvex::control
