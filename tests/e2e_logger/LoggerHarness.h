// kinetra-logger and kinetra-sim as processes: a scratch folder, simulators on
// pseudo-terminals linked into it, the logger's status lines in a file, and the
// simulators' logs to count the frames they sent. Every wait has a deadline.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kinetra::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// `text` with every `key` replaced by `value` (a configuration from its template).
inline std::string Fill(std::string text, const std::string& key, const std::string& value) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key))
        text.replace(at, key.size(), value);
    return text;
}

// How often `what` occurs in `text`.
inline std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Waits until `done` holds, looking every 20 ms; false after `within`.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// A child process; standard output and error go to files; ended by its process id.
class Child {
public:
    Child(const std::string& program, std::vector<std::string> args, const fs::path& out,
          const fs::path& err) {
        m_pid = ::fork();
        if (m_pid == 0) {
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, STDIN_FILENO);
            ::dup2(o, STDOUT_FILENO);
            ::dup2(e, STDERR_FILENO);
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
    }
    ~Child() { end(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void signal(int sig) {
        if (m_pid > 0) ::kill(m_pid, sig);
    }
    // Waits for the exit; -1 when it did not end within the time.
    int wait(std::chrono::milliseconds within) {
        if (m_pid <= 0) return m_status;
        const auto end = std::chrono::steady_clock::now() + within;
        for (;;) {
            int st = 0;
            const pid_t r = ::waitpid(m_pid, &st, WNOHANG);
            if (r == m_pid) {
                m_pid = -1;
                m_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return m_status;
            }
            if (std::chrono::steady_clock::now() >= end) return -1;
            std::this_thread::sleep_for(5ms);
        }
    }
    void end() {
        if (m_pid <= 0) return;
        signal(SIGTERM);
        if (wait(5s) < 0) {
            signal(SIGKILL);
            wait(5s);
        }
    }

private:
    pid_t m_pid = -1;
    int m_status = -1;
};

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kinetra-logger-e2e-XXXXXX";
        m_dir = ::mkdtemp(tmpl);
    }
    void TearDown() override {
        m_logger.reset();
        m_sims.clear();
        std::error_code ec;
        if (!HasFailure())
            fs::remove_all(m_dir, ec);
        else
            std::fprintf(stderr, "kept %s\n", m_dir.c_str());
    }

    fs::path dir() const { return m_dir; }

    // A simulator linked at dir()/name, logging to dir()/name.log.
    void startSim(const std::string& name, std::vector<std::string> args) {
        const fs::path link = m_dir / name;
        args.insert(args.end(), {"--link", link.string(), "--log", (m_dir / (name + ".log")).string()});
        m_sims[name] =
            std::make_unique<Child>(KINETRA_SIM_PATH, args, m_dir / (name + ".out"), m_dir / (name + ".err"));
        ASSERT_TRUE(WaitFor([&] { return fs::exists(link); }, 5s)) << "kinetra-sim did not start";
    }
    void stopSim(const std::string& name) {
        m_sims.erase(name);
        // the link goes with the simulator
        ASSERT_TRUE(WaitFor([&] { return !fs::exists(m_dir / name); }, 5s));
    }

    void writeConfig(const std::string& text) {
        std::ofstream(m_dir / "logger.toml.new")
            << "[logger]\nname = \"e2e\"\ndata_dir = \"" << (m_dir / "data").string()
            << "\"\nstatus_interval_s = 1\n\n"
            << text;
        fs::rename(m_dir / "logger.toml.new", m_dir / "logger.toml");
    }
    std::string portOf(const std::string& sim) const { return (m_dir / sim).string(); }

    void startLogger() {
        m_logger = std::make_unique<Child>(
            KINETRA_LOGGER_PATH, std::vector<std::string>{"--config", (m_dir / "logger.toml").string()},
            m_dir / "logger.out", m_dir / "logger.err");
    }
    Child& logger() { return *m_logger; }
    std::string status() const { return ReadFile(m_dir / "logger.err"); }
    bool waitStatus(const std::string& line, std::chrono::milliseconds within = 10s) const {
        return WaitFor([&] { return status().find(line) != std::string::npos; }, within);
    }

    // A count of a sensor's status lines over the whole run ("timeouts",
    // "checksum errors"): their sum (the last line comes when the logger stops).
    std::size_t counted(const std::string& sensor, const std::string& what) const {
        std::istringstream in(status());
        std::size_t n = 0;
        const std::string head = "<6>" + sensor + ": ", key = ", " + what + " ";
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find(key);
            if (line.rfind(head, 0) == 0 && at != std::string::npos)
                n += std::stoul(line.substr(at + key.size()));
        }
        return n;
    }
    // Answers that came too late or spoilt: no row, and said so.
    std::size_t missed(const std::string& sensor) const {
        return counted(sensor, "timeouts") + counted(sensor, "checksum errors");
    }

    // The CSV files of a sensor, and their data rows (header lines left out).
    std::vector<fs::path> csvFiles(const std::string& sensor) const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(m_dir / "data" / sensor, ec))
            if (e.path().extension() == ".csv") out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> rows(const std::string& sensor) const {
        std::vector<std::string> out;
        for (const fs::path& f : csvFiles(sensor)) {
            std::istringstream in(ReadFile(f));
            for (std::string line; std::getline(in, line);)
                if (!line.empty() && line.rfind("xAcc", 0) != 0) out.push_back(line);
        }
        return out;
    }
    // Data frames the simulator sent: TX lines of its log, for one bus address or all.
    std::size_t framesSent(const std::string& sim, int address = -1) const {
        std::istringstream in(ReadFile(m_dir / (sim + ".log")));
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) {
            std::istringstream f(line);
            std::string t, tag, first, second, third;
            f >> t >> tag >> first >> second >> third;
            if (tag != "TX") continue;
            // 68: 68 L addr..., Modbus: addr fn ...
            const int a = std::stoi(first == "68" ? third : first, nullptr, 16);
            if (address < 0 || a == address) ++n;
        }
        return n;
    }

private:
    fs::path m_dir;
    std::map<std::string, std::unique_ptr<Child>> m_sims;
    std::unique_ptr<Child> m_logger;
};

} // namespace kinetra::test
