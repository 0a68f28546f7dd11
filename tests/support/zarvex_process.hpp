#pragma once
// A real `zarvex` child process for tests: a controlled environment (only what the test
// gives), output in a log file, optionally a network namespace of its own for commands that
// bind fixed ports; killed (SIGKILL) when destroyed if still running.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/random.hpp"

namespace zarvex::test {

// A `zarvex` child process with only the environment the test gives; killed when destroyed.
struct ZarvexProcessOptions {
    bool own_network = false;  // a network namespace of its own, loopback up
    bool in_dir = false;       // run with `dir` as the working directory
    std::string log_prefix = "zarvex";
};

class ZarvexProcess {
public:
    using Options = ZarvexProcessOptions;
    // `args` start with the subcommand; the output goes to a log file in `dir`.
    ZarvexProcess(const std::filesystem::path& dir, std::vector<std::string> args,
                  std::vector<std::pair<std::string, std::string>> env = {}, Options options = {})
        : out_(dir / (options.log_prefix + "-" + core::random_hex(4) + ".log")) {
        int ready[2];
        if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::setpgid(0, 0);
            char ok = 1;
            if (options.own_network) ok = enter_own_network() ? 1 : 0;
            (void)!::write(ready[1], &ok, 1);
            ::close(ready[1]);
            if (!ok) ::_exit(126);
            if (options.in_dir) (void)!::chdir(dir.c_str());
            int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::clearenv();
            ::setenv("PATH", "/usr/bin:/bin", 1);
            ::setenv("NO_COLOR", "1", 1);
            for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
            std::vector<std::string> all = {ZARVEX_BINARY_DIR "/zarvex"};  // set for test executables
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(ready[1]);
        char ok = 0;
        if (::read(ready[0], &ok, 1) == 1) started_ = ok == 1;
        ::close(ready[0]);
    }
    ~ZarvexProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ZarvexProcess(const ZarvexProcess&) = delete;
    ZarvexProcess& operator=(const ZarvexProcess&) = delete;

    // False when the child could not get its own network namespace (and exited).
    bool started() const { return started_; }
    pid_t pid() const { return pid_; }
    std::string log() const {
        std::ifstream in(out_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool log_has(const std::string& text) const { return log().find(text) != std::string::npos; }
    void signal(int sig) const { ::kill(pid_, sig); }
    // The exit status once it exited within `limit`; none otherwise.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

private:
    // A network namespace of its own with its loopback interface up.
    static bool enter_own_network() {
        if (::unshare(CLONE_NEWNET) != 0) return false;
        int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
        ::close(s);
        return ok;
    }

    std::filesystem::path out_;
    pid_t pid_ = -1;
    bool started_ = true;
    bool exited_ = false;
};

}  // namespace zarvex::test
