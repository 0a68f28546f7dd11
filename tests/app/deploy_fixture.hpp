#pragma once
// A temporary working directory per test, file helpers, and a way to run the real `zarvex`
// executable inside it with a controlled environment.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/random.hpp"

namespace zarvex::test {

struct RunResult {
    int status = -1;  // the exit status, -1 when the process did not exit normally
    std::string out;
    std::string err;
};

class DeployDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("zarvex-app-" + core::random_hex(8));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    static std::string read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(path(name), std::ios::binary) << text;
    }
    static unsigned mode_of(const std::string& file) {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) return 0;
        return st.st_mode & 07777;
    }

    // Runs `zarvex {args}` in the directory. Every variable that the subcommands read is
    // removed first; `env` (shell assignments) sets some of them again.
    RunResult run(const std::string& args, const std::string& env = "") const {
        const std::string out_file = path(".stdout"), err_file = path(".stderr");
        const std::string cmd = "cd '" + dir_.string() +
                                "' && env -u ZARVEX_CONFIG -u ZARVEX_ENV_FILE -u ZARVEX_CORS_ALLOW_ORIGINS "
                                "-u ZARVEX_KEY_PEPPER -u ZARVEX_CA_BUNDLE -u CLICKHOUSE_URL -u ZARVEX_LOG " +
                                env + " " ZARVEX_BINARY_DIR "/zarvex " + args + " >'" + out_file + "' 2>'" + err_file +
                                "' </dev/null";
        RunResult r;
        const int st = std::system(cmd.c_str());
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = read(out_file);
        r.err = read(err_file);
        std::filesystem::remove(out_file);
        std::filesystem::remove(err_file);
        return r;
    }

    std::filesystem::path dir_;
};

}  // namespace zarvex::test
