// A real Mosquitto broker for the tests: started on 127.0.0.1 on a free port with a
// configuration file the test writes, in a folder of its own, and ended by its
// process id (SIGTERM, then SIGKILL after 5 s). Also: running a command and waiting,
// and a subscriber built on Paho that gathers what arrives.
#pragma once

#include "unit/publish/TempDir.h"

#include <mqtt/async_client.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kinetra::test {

#ifndef KINETRA_MOSQUITTO
#define KINETRA_MOSQUITTO "/usr/sbin/mosquitto"
#endif

// Starts `args` with standard output and error into `logFile` (or inherited when
// empty); returns the process id.
inline pid_t spawnProcess(const std::vector<std::string>& args, const std::string& logFile = {}) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!logFile.empty()) {
        posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

// Runs a command to its end; returns its exit status (-1 when it did not exit).
inline int runCommand(const std::vector<std::string>& args, const std::string& logFile = {}) {
    const pid_t pid = spawnProcess(args, logFile);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Ends a process by its id: SIGTERM (or the signal given), then SIGKILL after 5 s.
inline void endProcess(pid_t pid, int sig = SIGTERM) {
    if (pid <= 0) return;
    ::kill(pid, sig);
    for (int i = 0; i < 500; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

inline int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

inline bool portAccepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Waits for `pred` up to `bound`, checking every 20 ms.
inline bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A CA (ca.pem), a certificate for 127.0.0.1 signed by it (server.pem, server.key),
// and a second CA that signed nothing (other-ca.pem), made with openssl in `dir`.
// False when openssl failed (its output is in dir/openssl.log).
inline bool makeCertificates(const TempDir& dir) {
    const auto openssl = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "openssl");
        return runCommand(args, dir / "openssl.log") == 0;
    };
    for (const std::string ca : {"ca", "other-ca"})
        if (!openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                      "/CN=kinetra test " + ca, "-keyout", dir / (ca + ".key"), "-out", dir / (ca + ".pem")}))
            return false;
    if (!openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
                  dir / "server.key", "-out", dir / "server.csr"}))
        return false;
    std::ofstream(dir / "server.ext") << "subjectAltName=IP:127.0.0.1\n";
    return openssl({"x509", "-req", "-in", dir / "server.csr", "-CA", dir / "ca.pem", "-CAkey",
                    dir / "ca.key", "-CAcreateserial", "-days", "2", "-extfile", dir / "server.ext", "-out",
                    dir / "server.pem"});
}

// The listener lines of a broker that speaks TLS only, with makeCertificates' files.
inline std::string tlsListener(const TempDir& dir) {
    return "allow_anonymous true\ncafile " + (dir / "ca.pem") + "\ncertfile " + (dir / "server.pem") +
           "\nkeyfile " + (dir / "server.key") + "\n";
}

class Broker {
public:
    // `extra`: listener options (password file, certificates) after the listener line.
    explicit Broker(const TempDir& dir, std::string extra = "allow_anonymous true\n")
        : m_dir(dir), m_port(freePort()), m_extra(std::move(extra)) {
        const passwd* pw = ::getpwuid(::getuid());
        std::ofstream conf(dir / "mosquitto.conf");
        conf << "per_listener_settings true\n"
             << "user " << (pw ? pw->pw_name : "root") << "\n"
             << "persistence true\npersistence_location " << dir.path() << "/\n"
             << "max_queued_messages 0\nmax_inflight_messages 0\n"
             << "log_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\n"
             << "listener " << m_port << " 127.0.0.1\n"
             << m_extra;
        conf.close();
        start();
    }
    ~Broker() { stop(); }

    void start() {
        m_pid = spawnProcess({KINETRA_MOSQUITTO, "-c", m_dir / "mosquitto.conf"}, m_dir / "mosquitto.log");
        if (!waitUntil([&] { return portAccepts(m_port); }, std::chrono::seconds(10))) {
            stop();
            throw std::runtime_error("mosquitto did not start; see " + (m_dir / "mosquitto.log"));
        }
    }
    void stop() {
        if (m_pid > 0) ::kill(m_pid, SIGCONT); // a paused broker ends as any other
        endProcess(m_pid);
        m_pid = -1;
    }
    // The broker holds still (SIGSTOP) with its sessions and subscriptions: a client
    // that connects now waits, and nothing it sends is handled until resume().
    void pause() { ::kill(m_pid, SIGSTOP); }
    void resume() { ::kill(m_pid, SIGCONT); }
    int port() const { return m_port; }
    std::string url(const char* scheme = "mqtt") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(m_port);
    }

private:
    const TempDir& m_dir;
    int m_port;
    std::string m_extra;
    pid_t m_pid = -1;
};

// A subscriber with a session the broker keeps (clean session off), so nothing is
// missed while the broker restarts; it gathers every message of `filter`.
class Subscriber {
public:
    struct Message {
        std::string topic;
        std::string payload;
        bool retained = false;
    };

    Subscriber(const std::string& url, const std::string& id, const std::string& filter,
               bool persistent = true, const std::string& caFile = {}, const std::string& user = {},
               const std::string& password = {})
        : m_client(url.starts_with("mqtts") ? "ssl" + url.substr(5) : "tcp" + url.substr(4), id,
                   mqtt::create_options(MQTTVERSION_3_1_1), nullptr) {
        m_client.set_message_callback([this](mqtt::const_message_ptr m) {
            std::lock_guard g(m_mutex);
            m_messages.push_back({m->get_topic(), m->to_string(), m->is_retained()});
        });
        mqtt::connect_options opts;
        opts.set_clean_session(!persistent);
        opts.set_automatic_reconnect(std::chrono::milliseconds(50), std::chrono::milliseconds(250));
        if (!user.empty()) {
            opts.set_user_name(user);
            opts.set_password(password);
        }
        if (!caFile.empty()) {
            mqtt::ssl_options ssl;
            ssl.set_trust_store(caFile);
            ssl.set_enable_server_cert_auth(true);
            opts.set_ssl(ssl);
        }
        m_client.connect(opts)->wait_for(std::chrono::seconds(10));
        m_client.subscribe(filter, 1)->wait_for(std::chrono::seconds(10));
    }
    ~Subscriber() {
        try {
            m_client.disconnect()->wait_for(std::chrono::seconds(2));
        } catch (const mqtt::exception&) {
        }
    }

    bool connected() const { return m_client.is_connected(); }

    std::vector<Message> messages() {
        std::lock_guard g(m_mutex);
        return m_messages;
    }
    // The messages on topics ending in `leaf`.
    std::vector<Message> on(const std::string& leaf) {
        std::vector<Message> out;
        for (auto& m : messages())
            if (m.topic.size() >= leaf.size() &&
                m.topic.compare(m.topic.size() - leaf.size(), leaf.size(), leaf) == 0)
                out.push_back(m);
        return out;
    }

private:
    mqtt::async_client m_client;
    std::mutex m_mutex;
    std::vector<Message> m_messages;
};

} // namespace kinetra::test
