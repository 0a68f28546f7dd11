#pragma once
// A ClickHouse that speaks the HTTP interface's parameter protocol, scripted in the test: it
// records every statement with its URL and decoded parameters, answers like ClickHouse does
// when a placeholder has no parameter or a value does not read back in the escaped text form
// (400 with an exception text), and otherwise with the scripted status and body (ClickHouse's
// JSON output format by default).

#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "net/http/query.hpp"
#include "support/peers.hpp"

namespace zarvex::test {

struct SeenStatement {
    std::string target;         // path and query as received
    std::string sql;            // the body
    std::string authorization;  // the header, "" without one
    std::map<std::string, std::string> params;  // "since" -> value as ClickHouse reads it
};

// Reads a value of ClickHouse's escaped text form; none when it does not read whole.
inline std::optional<std::string> read_escaped(const std::string& in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '\t' || c == '\n') return std::nullopt;  // field ends before the value does
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (++i == in.size()) return std::nullopt;
        switch (in[i]) {
        case 't': out.push_back('\t'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case '0': out.push_back('\0'); break;
        default: out.push_back(in[i]);
        }
    }
    return out;
}

class ScriptedClickHouse {
public:
    ScriptedClickHouse()
        : work_(asio::make_work_guard(io_)),
          server_(io_, [this](const Request& req) { return answer(req); }),
          thread_([this] { io_.run(); }) {}
    ~ScriptedClickHouse() {
        work_.reset();
        io_.stop();
        thread_.join();
    }

    std::string url(const std::string& suffix = "") const {
        return "http://127.0.0.1:" + std::to_string(server_.port()) + suffix;
    }
    std::uint16_t port() const { return server_.port(); }

    void reply(unsigned status, std::string body) {
        std::lock_guard lock(m_);
        status_ = status;
        body_ = std::move(body);
    }
    std::vector<SeenStatement> seen() const {
        std::lock_guard lock(m_);
        return seen_;
    }
    void clear() {
        std::lock_guard lock(m_);
        seen_.clear();
    }

    static std::string json_reply(const std::string& data) {
        return R"({"meta":[{"name":"requests","type":"UInt64"}],"data":)" + data +
               R"(,"rows":1,"statistics":{"elapsed":0.000214,"rows_read":3,"bytes_read":24}})";
    }

private:
    awaitable<Reply> answer(const Request& req) {
        SeenStatement s;
        s.target = std::string(req.target());
        s.sql = req.body();
        s.authorization = std::string(req[http::field::authorization]);
        const auto q = s.target.find('?');
        std::optional<std::string> refusal;
        for (auto& [k, v] : net::http::parse_query_pairs(q == std::string::npos ? "" : s.target.substr(q + 1))) {
            if (k.rfind("param_", 0) != 0) continue;
            auto value = read_escaped(v);
            if (!value) {
                refusal = "Code: 26. DB::Exception: Cannot parse input: expected end of value for query parameter '" +
                          k.substr(6) + "'. (CANNOT_PARSE_QUOTED_STRING)";
                continue;
            }
            s.params[k.substr(6)] = *value;
        }
        static const std::regex placeholder(R"(\{([a-z_]+):([A-Za-z0-9]+)\})");
        for (std::sregex_iterator it(s.sql.begin(), s.sql.end(), placeholder), end; it != end; ++it) {
            const std::string name = (*it)[1];
            auto p = s.params.find(name);
            if (p == s.params.end()) {
                refusal = "Code: 456. DB::Exception: Substitution `" + name + "` is not set. (UNKNOWN_QUERY_PARAMETER)";
            } else if ((*it)[2] == "UInt32" &&
                       (p->second.empty() || p->second.find_first_not_of("0123456789") != std::string::npos ||
                        p->second.size() > 10 || std::stoull(p->second) > 4294967295ULL)) {
                refusal = "Code: 457. DB::Exception: Value " + p->second +
                          " cannot be parsed as UInt32 for query parameter '" + name + "'. (BAD_QUERY_PARAMETER)";
            }
        }
        unsigned status;
        std::string body;
        {
            std::lock_guard lock(m_);
            seen_.push_back(std::move(s));
            status = status_;
            body = body_;
        }
        if (refusal) co_return text_reply(400, *refusal + "\n");
        Reply r = text_reply(status, std::move(body));
        r.set(http::field::content_type, "application/json; charset=UTF-8");
        co_return r;
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    HttpServer server_;
    mutable std::mutex m_;
    std::vector<SeenStatement> seen_;
    unsigned status_ = 200;
    std::string body_ = json_reply("[]");
    std::thread thread_;
};

}  // namespace zarvex::test
