#pragma once
// A real clickhouse-server for tests: started on a free loopback port with its data, logs
// and configuration in a private temporary directory (removed at the end), so fixtures of
// test processes running in parallel never meet.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

namespace zarvex::test {

class ClickHouseServer {
public:
    ClickHouseServer() = default;
    ClickHouseServer(const ClickHouseServer&) = delete;
    ClickHouseServer& operator=(const ClickHouseServer&) = delete;
    ~ClickHouseServer();

    // Starts the server and waits until it answers (20 s at most); false with the reason in
    // `why` when it is not installed or does not come up.
    bool start(std::string& why);

    // Runs each statement of an SQL file (statements end in ";" at a line end, lines starting
    // with "--" are dropped); the bodies of refused statements, concatenated.
    std::string load_sql_file(const std::string& path) const;

    // One statement, answered synchronously.
    std::pair<unsigned, std::string> query(std::string sql, std::string target = "/") const;

    std::uint16_t port() const { return port_; }

private:
    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace zarvex::test
