// Debian's InfluxDB 1.6 for a test: influxd on free loopback ports with its files in
// the test's folder, ended by its process id; and the few HTTP requests a test makes
// of it.
#pragma once

#include "mqtt/Broker.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#define KINETRA_INFLUXD "/usr/bin/influxd"

namespace kinetra::test {

// `s` as a URL's query value.
inline std::string urlEncoded(const std::string& s) {
    // Keeps letters, digits, '-', '_' and '.' as they are and turns every other byte into '%' and
    // two uppercase hex digits, so "a b=1" becomes "a%20b%3D1".
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            out += static_cast<char>(c);
        } else {
            // Room for '%', two hex digits and the terminator; the byte is unsigned, so 0 to 255
            // always fits in two digits.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

class Influx {
public:
    // m_port is the HTTP port every request() uses; the second freePort() below only gives
    // influxd's other bind-address a free port.
    explicit Influx(const TempDir& dir) : m_port(freePort()) {
        const std::string conf = dir / "influxdb.conf";
        std::ofstream(conf) << "reporting-disabled = true\n"
                            << "bind-address = \"127.0.0.1:" << freePort() << "\"\n"
                            << "[meta]\n  dir = \"" << (dir / "meta") << "\"\n"
                            << "[data]\n  dir = \"" << (dir / "data") << "\"\n  wal-dir = \"" << (dir / "wal")
                            << "\"\n  query-log-enabled = false\n"
                            << "[http]\n  enabled = true\n  bind-address = \"127.0.0.1:" << m_port
                            << "\"\n  log-enabled = false\n"
                            << "[monitor]\n  store-enabled = false\n"
                            << "[continuous_queries]\n  enabled = false\n"
                            << "[subscriber]\n  enabled = false\n";
        m_pid = spawnProcess({KINETRA_INFLUXD, "run", "-config", conf}, dir / "influxd.log");
        // request() answers 0 while nothing listens yet, so this retries every 20 ms for up to 30
        // s until /ping returns 204.
        if (!waitUntil([&] { return request("GET", "/ping").first == 204; }, std::chrono::seconds(30))) {
            // A constructor that throws runs no destructor, so the process is ended here.
            endProcess(m_pid);
            throw std::runtime_error("influxd did not start; see " + (dir / "influxd.log"));
        }
    }
    ~Influx() { endProcess(m_pid); }
    // Copies would each end the same process id in their destructors.
    Influx(const Influx&) = delete;
    Influx& operator=(const Influx&) = delete;

    // The status code (0: no answer) and the body of one request.
    std::pair<int, std::string> request(const std::string& method, const std::string& target,
                                        const std::string& body = {}) const {
        // SOCK_CLOEXEC keeps the socket out of processes spawned later.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(m_port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return {0, {}};
        }
        // Over HTTP/1.0 the server closes the connection after its reply, which is what ends the
        // read loop below.
        const std::string out = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
        for (std::size_t at = 0; at < out.size();) {
            const ssize_t n = ::write(fd, out.data() + at, out.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        std::string in;
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
            in.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        int status = 0;
        // "HTTP/1.0 204 No Content" gives 204: %*s skips the version; status stays 0 when nothing
        // came back.
        std::sscanf(in.c_str(), "HTTP/%*s %d", &status);
        const auto head = in.find("\r\n\r\n");
        // The body is everything after the first blank line, or empty when the headers never
        // ended.
        return {status, head == std::string::npos ? std::string() : in.substr(head + 4)};
    }

private:
    int m_port;
    pid_t m_pid = -1;
};

} // namespace kinetra::test
