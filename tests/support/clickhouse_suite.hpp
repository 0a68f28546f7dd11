#pragma once
// A test suite over one real clickhouse-server (started for the suite, stopped after it)
// with schema/clickhouse.sql loaded. Its tests are skipped when the server is not
// installed or does not come up; a schema that does not load fails them.

#include <gtest/gtest.h>

#include <string>

#include "support/clickhouse_server.hpp"

namespace zarvex::test {

class ClickHouseSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        skip_reason_.clear();
        schema_error_.clear();
        server_ = new ClickHouseServer();
        if (!server_->start(skip_reason_)) return;
        schema_error_ = server_->load_sql_file(std::string(ZARVEX_SOURCE_DIR) + "/schema/clickhouse.sql");
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!skip_reason_.empty()) GTEST_SKIP() << "ClickHouse round trip skipped: " << skip_reason_;
        ASSERT_EQ(schema_error_, "");
    }
    // "http://default@127.0.0.1:{port}/"
    static std::string base_url() { return "http://default@127.0.0.1:" + std::to_string(server_->port()) + "/"; }

    static inline ClickHouseServer* server_ = nullptr;
    static inline std::string skip_reason_;
    static inline std::string schema_error_;
};

}  // namespace zarvex::test
