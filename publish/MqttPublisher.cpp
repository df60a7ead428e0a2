/*
 * Publishes messages to an MQTT broker through a disk spool, so they outlast disconnects and
 * restarts. Callers' threads call enqueue, which takes the next per-topic seq from CSeqStore and
 * appends the message to the spool under seqMutex. setRetained and setTicker hand values to the
 * publisher thread through state guarded by mutex and tickMutex. The single thread in Impl::run
 * does the rest: it reconnects with growing pauses and processes acknowledgements and losses
 * posted by the client library's threads. It also sends retained statuses and spooled messages
 * within an in-flight window, advances the spool only over acknowledged messages, and flushes
 * spool and seq files. On stop it drains what it can, publishes "offline" and disconnects.
 */
#include "publish/MqttPublisher.h"

#include <mqtt/async_client.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netdb.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kinetra {

namespace {

// Messages the client library may hold in flight beyond the spool's window: room
// for the retained statuses.
constexpr int kRetainedRoom = 64;

// Wall-clock milliseconds since the Unix epoch, passed to the ticker.
std::int64_t utcMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Paho's names for the schemes, and the default ports filled in.
std::string pahoUri(std::string_view url) {
    // An unknown scheme leaves the whole text as the host, which is then treated as plain TCP.
    std::string_view rest = url;
    bool tls = false;
    for (auto [scheme, secure] :
         {std::pair{"mqtts://", true}, {"ssl://", true}, {"mqtt://", false}, {"tcp://", false}}) {
        if (url.starts_with(scheme)) {
            rest = url.substr(std::strlen(scheme));
            tls = secure;
            break;
        }
    }
    std::string host(rest);
    const auto bracket = host.rfind(']');
    const auto colon = host.rfind(':');
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket))
        host += tls ? ":8883" : ":1883";
    return (tls ? "ssl://" : "tcp://") + host;
}

bool isTls(std::string_view url) {
    return url.starts_with("mqtts://") || url.starts_with("ssl://");
}

// A file name for a topic: anything but letters, digits, '-', '_' and '.' as %XX.
std::string topicFileName(std::string_view topic) {
    std::string out;
    for (char c : topic) {
        const auto u = static_cast<unsigned char>(c);
        // A dot is kept only after the first character, so no file name starts with one: ".x"
        // becomes "%2Ex" and "a/b" becomes "a%2Fb".
        if (std::isalnum(u) || c == '-' || c == '_' || (c == '.' && !out.empty())) {
            out += c;
        } else {
            char b[4];
            std::snprintf(b, sizeof b, "%%%02X", u);
            out += b;
        }
    }
    return out;
}

} // namespace

void logToStderr(LogLevel level, const std::string& text) {
    // One line per entry: the level's number in angle brackets, then the text.
    std::fprintf(stderr, "<%d>%s\n", static_cast<int>(level), text.c_str());
}

std::string loggerStatusTopic(const MqttSettings& s) {
    return s.topicPrefix + "/" + s.logger + "/status";
}
std::string spoolStatusTopic(const MqttSettings& s) {
    return loggerStatusTopic(s) + "/spool";
}
std::string sensorTopic(const MqttSettings& s, std::string_view sensor, std::string_view leaf) {
    return s.topicPrefix + "/" + s.logger + "/" + std::string(sensor) + "/" + std::string(leaf);
}

std::string urlForLog(std::string_view url) {
    const auto scheme = url.find("://");
    const auto start = scheme == std::string_view::npos ? 0 : scheme + 3;
    const auto slash = url.find('/', start);
    const auto at = url.rfind('@', slash == std::string_view::npos ? url.size() : slash);
    if (at == std::string_view::npos || at < start) return std::string(url);
    return std::string(url.substr(0, start)) + std::string(url.substr(at + 1));
}

std::string readPasswordFile(const std::string& path) {
    // Not blocking, and only a regular file: a FIFO in its place must not hang the thread.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("password file " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error("password file " + path + ": not a regular file");
    }
    // Reads at most 4096 bytes. It stops early at end of file or once a newline has arrived, since
    // only the first line is used.
    std::string text(4096, '\0');
    std::size_t got = 0;
    for (;;) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            throw std::runtime_error("password file " + path + ": " + std::strerror(err));
        }
        got += static_cast<std::size_t>(n);
        if (n == 0 || got == text.size() || text.find('\n') < got) break;
    }
    ::close(fd);
    text.resize(got);
    std::string line = text.substr(0, text.find('\n'));
    // A trailing carriage return is dropped, so "secret\r\nmore" yields "secret"; an empty file
    // gives an empty password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

ConnectFailure classifyConnectFailure(int rc, bool tlsHandshakeFailed) {
    // CONNACK return codes of MQTT 3.1.1: 4 bad user name or password, 5 not authorized.
    if (rc == 4 || rc == 5) return ConnectFailure::LoginRefused;
    if (rc >= 1 && rc <= 3) return ConnectFailure::Refused;
    // Any other code, including the negative ones of client-side failures, becomes Certificate
    // only when the caller saw the TLS handshake fail.
    return tlsHandshakeFailed ? ConnectFailure::Certificate : ConnectFailure::Unreachable;
}

std::string connackReason(int rc) {
    switch (rc) {
    case 1:
        return "it does not take this protocol version (MQTT 3.1.1)";
    case 2:
        return "it does not accept the client id";
    case 3:
        return "the broker is up but its MQTT service is unavailable";
    case 4:
        return "bad user name or password";
    case 5:
        return "not authorized";
    // Returns empty for unknown codes, which makes reportFailure fall back to the library's
    // message.
    default:
        return {};
    }
}

bool tcpReachable(const std::string& uri) {
    // ssl://host:port or tcp://host:port; [v6] in brackets.
    std::string rest = uri.substr(uri.find("://") + 3);
    // Expects the form pahoUri produces, with a port after the last colon. Brackets around an IPv6
    // host are stripped before getaddrinfo.
    const auto colon = rest.rfind(':');
    std::string host = rest.substr(0, colon);
    const std::string port = rest.substr(colon + 1);
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
    bool ok = false;
    // Tries each resolved address until one connects. A pending non-blocking connect gets 2
    // seconds and counts only if SO_ERROR then reports no error.
    for (addrinfo* a = res; a && !ok; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            ok = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            ok = ::poll(&p, 1, 2000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
                 err == 0;
        }
        ::close(fd);
    }
    ::freeaddrinfo(res);
    return ok;
}

// The seq of each topic: kept in a small file per topic, rewritten in place after
// each append (so a killed process keeps it), and never below the highest seq the
// spool still holds for the topic.
//
//   seq file:  "KSEQ", u16 layout version (2), u16 0, u64 last seq, CRC-32 of the 16
//              bytes before (layout 1: u64 seq, CRC-32 of it)
//
// Files of another layout version make the start fail, naming the file; anything
// that is not a regular file is reported and left alone.
class CSeqStore {
public:
    // Reads every file in the seq folder up front, so a layout this program does not read stops
    // the start before any seq is handed out. Files that hold no recognised layout are passed over
    // here; entry() then starts such a topic from the spool's value.
    CSeqStore(const std::string& spoolDir, std::map<std::string, std::uint64_t> spooled,
              std::vector<std::string>& problems)
        : m_strDir(spoolDir + "/seq"), m_spooled(std::move(spooled)) {
        // An existing folder is fine; any other mkdir failure throws.
        if (::mkdir(m_strDir.c_str(), 0750) != 0 && errno != EEXIST)
            throw std::runtime_error("spool folder " + m_strDir + ": " + std::strerror(errno));
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(m_strDir, ec)) {
            const std::string path = e.path().string();
            const int fd = openOwnFile(path, O_RDONLY);
            if (fd < 0) {
                problems.push_back("seq file " + path + ": " + openErrorText(errno) + "; left alone");
                continue;
            }
            std::uint64_t v = 0;
            const int version = readSeq(fd, v);
            ::close(fd);
            if (version > 2)
                throw std::runtime_error("seq file " + path + ": layout version " + std::to_string(version) +
                                         ", this program reads 1 and 2; the spool is left as it is");
        }
    }
    ~CSeqStore() {
        for (auto& [topic, e] : m_entries)
            if (e.fd >= 0) ::close(e.fd);
    }
    // A topic seen for the first time, with no file and nothing spooled, starts at 1.
    std::uint64_t next(const std::string& topic) { return entry(topic).last + 1; }
    void store(const std::string& topic, std::uint64_t seq) {
        Entry& e = entry(topic);
        e.last = seq;
        // "KSEQ", then version 2 as two little-endian bytes, two zero bytes, and the seq in bytes
        // 8 to 15. The CRC of bytes 0 to 15 goes into 16 to 19. pwrite at offset 0 rewrites the
        // same 20 bytes every time.
        char b[kBytes] = {'K', 'S', 'E', 'Q', 2, 0, 0, 0};
        for (int i = 0; i < 8; ++i)
            b[8 + i] = static_cast<char>(seq >> (8 * i));
        const std::uint32_t c = crc32(b, 16);
        for (int i = 0; i < 4; ++i)
            b[16 + i] = static_cast<char>(c >> (8 * i));
        if (e.fd >= 0 && ::pwrite(e.fd, b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
            // The spool's own record of the seq still covers it.
        }
        // Marks that a flush is due even when the write failed or the file never opened.
        m_bDirty = true;
    }
    // Copies of the descriptors to flush, so the flush runs outside the caller's lock.
    std::vector<int> toSync() {
        // Hands out duplicates, not the entries' own descriptors, so the caller can fdatasync and
        // close them without seqMutex. Returns nothing when no store happened since the last call.
        std::vector<int> fds;
        if (!m_bDirty) return fds;
        m_bDirty = false;
        for (auto& [topic, e] : m_entries)
            if (e.fd >= 0)
                if (const int d = ::fcntl(e.fd, F_DUPFD_CLOEXEC, 0); d >= 0) fds.push_back(d);
        return fds;
    }

private:
    static constexpr std::size_t kBytes = 20;
    // The layout version of the file (0: none that holds), and its seq when it is one this reads.
    static int readSeq(int fd, std::uint64_t& seq) {
        unsigned char b[kBytes];
        const ssize_t n = ::pread(fd, b, sizeof b, 0);
        const auto le = [&](int at, int len) {
            std::uint64_t v = 0;
            for (int i = len - 1; i >= 0; --i)
                v = (v << 8) | b[at + i];
            return v;
        };
        // Layout 2 needs a full 20-byte read, the tag and a matching CRC. Its version field is
        // returned whatever it holds, but only version 2 yields a seq.
        if (n == static_cast<ssize_t>(kBytes) && std::memcmp(b, "KSEQ", 4) == 0 &&
            crc32(b, 16) == le(16, 4)) {
            const int version = static_cast<int>(le(4, 2));
            if (version == 2) seq = le(8, 8);
            return version;
        }
        // Layout 1 has no tag: 8 bytes of seq, then their CRC. A file starting with "KSEQ" is
        // never read as layout 1.
        if (n >= 12 && std::memcmp(b, "KSEQ", 4) != 0 && crc32(b, 8) == le(8, 4)) {
            seq = le(0, 8);
            return 1;
        }
        return 0;
    }

    struct Entry {
        int fd = -1;
        std::uint64_t last = 0;
    };
    // Opens the topic's file on first use, creating it if needed, and keeps the descriptor. The
    // start value is the larger of the file's seq and the spool's highest, so file 41 and spool 43
    // give 43 and next() returns 44. If the file cannot be opened, the entry works from memory
    // only.
    Entry& entry(const std::string& topic) {
        auto it = m_entries.find(topic);
        if (it != m_entries.end()) return it->second;
        Entry e;
        const std::string path = m_strDir + "/" + topicFileName(topic);
        e.fd = openOwnFile(path, O_RDWR | O_CREAT);
        std::uint64_t v = 0;
        if (e.fd >= 0 && readSeq(e.fd, v) != 0) e.last = v;
        if (auto s = m_spooled.find(topic); s != m_spooled.end()) e.last = std::max(e.last, s->second);
        return m_entries.emplace(topic, e).first->second;
    }

    std::string m_strDir;
    std::map<std::string, std::uint64_t> m_spooled;
    std::map<std::string, Entry> m_entries;
    bool m_bDirty = false;
};

struct CMqttPublisher::Impl : mqtt::iaction_listener {
    // Members are built in declaration order. startProblems and spool exist before seqs, which
    // reads the spool's last seqs and adds its problems to startProblems.
    Impl(const MqttSettings& s, LogFunction logFn)
        : settings(s), logFn(std::move(logFn)),
          spool(s.spoolDir, SpoolOptions{s.spoolMaxBytes, s.spoolSegmentBytes, s.spoolSync}),
          seqs(s.spoolDir, spool.lastSeqs(), startProblems),
          client(pahoUri(s.url), s.clientId, mqtt::create_options(MQTTVERSION_3_1_1), nullptr) {
        // Losses counted before this start are not reported again by noteLosses.
        lostLogged = spool.counts().droppedFull;
        // Runs on a client library thread, so it only posts an event and wakes the publisher
        // thread.
        client.set_connection_lost_handler([this](const std::string& cause) {
            std::lock_guard g(mutex);
            events.push_back({Event::Lost, 0, cause});
            cv.notify_all();
        });
        const auto c = spool.counts();
        for (const std::string& p : spool.problems())
            log(LogLevel::Warning, "MQTT " + p);
        for (const std::string& p : startProblems)
            log(LogLevel::Warning, "MQTT " + p);
        if (c.recoveredTornBytes > 0)
            log(LogLevel::Warning,
                "MQTT spool " + spool.dir() + ": dropped " + std::to_string(c.recoveredTornBytes) +
                    " bytes of damaged or cut-short records; " + std::to_string(c.recoveredLost) +
                    " unsent messages in them are lost, " + std::to_string(c.lost) + " lost in all");
        if (c.messages > 0)
            log(LogLevel::Info, "MQTT spool " + spool.dir() + ": " + std::to_string(c.messages) +
                                    " messages from before the last stop wait to be sent");
        thread = std::thread([this] { run(); });
    }

    ~Impl() override { stop(); }

    struct Event {
        enum Kind { Ack, Fail, Lost } kind;
        std::uint64_t id = 0;
        std::string cause;
    };
    struct Inflight {
        std::uint64_t id = 0;
        // The spool position just after this message; acknowledging up to it releases the message.
        SpoolPosition next;
        bool acked = false;
    };

    // Paho's threads: a delivery acknowledged or failed.
    void on_success(const mqtt::token& tok) override { post(Event::Ack, tok); }
    void on_failure(const mqtt::token& tok) override { post(Event::Fail, tok); }
    void post(Event::Kind k, const mqtt::token& tok) {
        // The user context carries the id given at publish time, as a pointer value. Ids start at
        // 1, so a token without a context never matches an in-flight entry.
        const auto id = reinterpret_cast<std::uintptr_t>(tok.get_user_context());
        std::lock_guard g(mutex);
        events.push_back({k, static_cast<std::uint64_t>(id), {}});
        cv.notify_all();
    }

    bool enqueue(const std::string& topic, const std::function<std::string(std::uint64_t)>& make) {
        // Keeps seq allocation and spool append in one order across calling threads, so seq 6 of a
        // topic is never appended before seq 5.
        std::lock_guard g(seqMutex);
        const std::uint64_t seq = seqs.next(topic);
        // make receives the seq, so the payload can carry it.
        const std::string payload = make(seq);
        std::string error;
        // A message the disk refused still takes its seq, so a subscriber sees the gap,
        // and it counts as lost.
        const bool stored = spool.append(topic, seq, payload, &error);
        // Stored even when the append failed, so the next message on this topic moves past this
        // seq.
        seqs.store(topic, seq);
        const auto now = std::chrono::steady_clock::now();
        if (!stored) {
            spool.countDropped();
            ++refusedSpell;
            // The first refusal of a spell is logged at once; later ones are logged at most every
            // 60 seconds, each with the running count.
            if (!appendFailing || now - refusedLogged >= kRefusedLogEvery) {
                log(LogLevel::Error, "MQTT spool " + spool.dir() + ": a message could not be stored (" +
                                         error + "); dropped, " + std::to_string(refusedSpell) + " so far, " +
                                         std::to_string(spool.counts().lost) + " lost in all");
                refusedLogged = now;
            }
            appendFailing = true;
            return false;
        }
        // A spell of refusals ends with one line giving its total, and the counter starts over.
        if (appendFailing) {
            appendFailing = false;
            log(LogLevel::Info, "MQTT spool " + spool.dir() + ": messages are stored again; " +
                                    std::to_string(refusedSpell) +
                                    " were dropped while the disk refused them");
            refusedSpell = 0;
        }
        {
            std::lock_guard g2(mutex);
            // Set under mutex, so the publisher's wait predicate cannot miss it.
            wake = true;
        }
        cv.notify_all();
        return true;
    }

    void log(LogLevel level, const std::string& line) const { logFn(level, line); }

    void setRetained(const std::string& topic, std::string payload) {
        std::lock_guard g(mutex);
        auto& r = retained[topic];
        // A value identical to the one already set is not sent again.
        if (r.payload == payload && r.known) return;
        r.payload = std::move(payload);
        r.known = true;
        r.sent = false;
        wake = true;
        cv.notify_all();
    }

    void stop() {
        {
            std::lock_guard g(mutex);
            // Later calls, such as the destructor's after an explicit stop(), return at once.
            if (stopping) return;
            stopping = true;
        }
        cv.notify_all();
        if (thread.joinable()) thread.join();
    }

    // ---- the publisher thread ----

    void run() {
        ::pthread_setname_np(::pthread_self(), "kinetra-mqtt");
        // All deadlines start at now. The first round tries to connect at once and sends a spool
        // status as soon as it is connected.
        auto nextAttempt = std::chrono::steady_clock::now();
        auto backoff = settings.reconnectMin;
        auto nextTick = std::chrono::steady_clock::now();
        auto nextSpoolStatus = std::chrono::steady_clock::now();
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (isStopping()) break;
            if (!connected && now >= nextAttempt) {
                if (connect()) {
                    backoff = settings.reconnectMin;
                    nextSpoolStatus = now;
                } else {
                    nextAttempt = std::chrono::steady_clock::now() + backoff;
                    // Pauses double up to reconnectMax: starting from 1 s with a 30 s cap,
                    // attempts wait 1, 2, 4, 8, 16, 30, 30 s.
                    backoff = std::min(backoff * 2, settings.reconnectMax);
                }
            }
            // After a drop, the next attempt waits the current pause (reset to reconnectMin by the
            // last successful connect) instead of retrying at once.
            if (handleEvents()) nextAttempt = std::chrono::steady_clock::now() + backoff;
            if (connected) {
                sendRetained();
                sendFromSpool();
            }
            noteLosses();
            // A spool status goes out at most every 30 seconds while connected, and right after
            // each connect.
            if (connected && std::chrono::steady_clock::now() >= nextSpoolStatus) {
                publishSpoolStatus();
                nextSpoolStatus = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            }
            bool ticking = false;
            {
                // Held while the ticker runs, so whoever replaces it (a sink going
                // away) waits for the tick under way.
                std::lock_guard g(tickMutex);
                ticking = static_cast<bool>(ticker);
                if (ticking && std::chrono::steady_clock::now() >= nextTick) {
                    ticker(utcMs());
                    nextTick = std::chrono::steady_clock::now() + tickPeriod;
                }
            }
            spool.sync();
            // Called every round; syncSeqs itself skips the flush until spoolSync has passed.
            syncSeqs(false);
            // Sleeps at most 200 ms, or less when a tick or connection attempt is due sooner. It
            // wakes at once for a stop, new work or a client library event.
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            if (ticking) until = std::min(until, nextTick);
            if (!connected) until = std::min(until, nextAttempt);
            std::unique_lock lock(mutex);
            cv.wait_until(lock, until, [&] { return stopping || wake || !events.empty(); });
            wake = false;
        }
        finish();
    }

    bool isStopping() {
        std::lock_guard g(mutex);
        return stopping;
    }

    bool connect() {
        ++attempts;
        mqtt::connect_options opts;
        // 3.1.1 only: the default would try 3.1 again after every refusal.
        opts.set_mqtt_version(MQTTVERSION_3_1_1);
        // The broker keeps nothing across connections; unacknowledged messages are resent from the
        // spool instead.
        opts.set_clean_session(true);
        opts.set_keep_alive_interval(settings.keepAlive);
        opts.set_connect_timeout(settings.connectTimeout);
        // Room beyond the spool's window for the retained statuses, which are sent
        // while the spool's messages fill it.
        opts.set_max_inflight(settings.maxInflight + kRetainedRoom);
        // Makes the broker publish a retained "offline" on the status topic if the connection ends
        // without finish().
        opts.set_will(mqtt::will_options(loggerStatusTopic(settings), std::string("offline"), 1, true));
        if (!settings.passwordFile.empty()) {
            // Read at every attempt: a password put right is taken without a restart.
            try {
                // A failed read returns without connecting, so the next attempt follows the usual
                // pause.
                settings.password = readPasswordFile(settings.passwordFile);
            } catch (const std::exception& e) {
                reportFailure(ConnectFailure::PasswordFile, 0, e.what());
                return false;
            }
        }
        if (!settings.username.empty()) {
            opts.set_user_name(settings.username);
            opts.set_password(settings.password);
        }
        if (isTls(settings.url)) {
            mqtt::ssl_options ssl;
            if (!settings.caFile.empty()) ssl.set_trust_store(settings.caFile);
            ssl.set_enable_server_cert_auth(true);
            ssl.set_verify(true);
            opts.set_ssl(std::move(ssl));
        }
        int rc = 0;
        std::string message;
        try {
            auto tok = client.connect(opts);
            connectToken = tok;
            for (;;) {
                // Waits in 100 ms steps, so a stop need not sit out the connect timeout. An
                // attempt cut short this way keeps connectToken for finish().
                if (tok->wait_for(std::chrono::milliseconds(100))) break;
                if (isStopping()) {
                    rc = -1;
                    message = "stopped";
                    break;
                }
            }
        } catch (const mqtt::exception& e) {
            rc = e.get_return_code();
            // An exception without a code still counts as a failure.
            if (rc == 0) rc = -1;
            message = e.get_message();
        }
        if (message != "stopped")
            connectToken.reset(); // done with: only an attempt cut short by a stop is waited for
        if (rc != 0) {
            if (message != "stopped") {
                // The client library says "TCP/TLS connect failure" alike for a broker
                // that is not there and for a TLS handshake that failed; a broker port
                // that takes a plain connection tells the second from the first.
                const bool handshake = rc < 0 && isTls(settings.url) && tcpReachable(pahoUri(settings.url));
                reportFailure(classifyConnectFailure(rc, handshake), rc, message);
            }
            return false;
        }
        connected = true;
        ++connects;
        lastFailure.reset();
        const auto c = spool.counts();
        log(LogLevel::Info,
            "MQTT connected to " + urlForLog(settings.url) + " as " + settings.clientId +
                (c.messages ? "; sending " + std::to_string(c.messages) + " spooled messages" : ""));
        inflight.clear();
        // Sending restarts from the spool's cursor, the first unacknowledged message, so
        // everything unacknowledged on the last connection goes out again.
        sendPos = spool.cursor();
        {
            // Every retained status goes out again on the new connection.
            std::lock_guard g(mutex);
            for (auto& [topic, r] : retained)
                r.sent = false;
        }
        // Replaces the will's "offline" on the logger status topic.
        markRetained(loggerStatusTopic(settings), "online");
        markSpoolStatus();
        sendRetained();
        return true;
    }

    void reportFailure(ConnectFailure kind, int rc, const std::string& message) {
        // Repeated failures of one kind are logged once. A different kind is logged, and so is any
        // failure after a successful connect, since that clears lastFailure.
        if (lastFailure && *lastFailure == kind) return; // said once; the retries go on quietly
        lastFailure = kind;
        const std::string url = urlForLog(settings.url);
        const std::string reason = connackReason(rc);
        // For rc 5 this gives "not authorized (CONNACK code 5)". With no known reason it is the
        // library's message, and failing that "code N".
        const std::string detail = !reason.empty()   ? reason + " (CONNACK code " + std::to_string(rc) + ")"
                                   : message.empty() ? "code " + std::to_string(rc)
                                                     : message;
        switch (kind) {
        case ConnectFailure::LoginRefused:
            log(LogLevel::Error, "MQTT broker " + url + " refused the login" +
                                     (settings.username.empty() ? std::string(" (no user name set)")
                                                                : " of user " + settings.username) +
                                     ": " + detail + "; retrying");
            break;
        case ConnectFailure::Certificate:
            log(LogLevel::Error, "MQTT broker " + url +
                                     ": the TLS handshake failed, its certificate was not accepted" +
                                     (settings.caFile.empty() ? std::string(" by the system's authorities")
                                                              : " by ca_file " + settings.caFile) +
                                     " (or it does not speak TLS on that port); retrying");
            break;
        case ConnectFailure::Refused:
            log(LogLevel::Error, "MQTT broker " + url + " refused the connection: " + detail + "; retrying");
            break;
        case ConnectFailure::Unreachable:
            log(LogLevel::Warning, "MQTT broker " + url + " cannot be reached: " + detail + "; retrying");
            break;
        case ConnectFailure::PasswordFile:
            log(LogLevel::Error, "MQTT " + message + "; not connecting until it can be read, retrying");
            break;
        }
    }

    // Returns true when the connection was lost.
    bool handleEvents() {
        std::deque<Event> batch;
        {
            std::lock_guard g(mutex);
            // The events are swapped out under mutex and processed without holding it, so the
            // callbacks are not held up.
            batch.swap(events);
        }
        bool lost = false;
        bool rewind = false;
        for (const Event& e : batch) {
            if (e.kind == Event::Lost) {
                // A loss reported while already disconnected is not logged again.
                if (connected) {
                    lost = true;
                    const auto c = spool.counts();
                    log(LogLevel::Warning, "MQTT connection to " + urlForLog(settings.url) + " dropped" +
                                               (e.cause.empty() ? std::string() : " (" + e.cause + ")") +
                                               "; " + std::to_string(c.messages) +
                                               " messages wait in the spool");
                }
                connected = false;
                continue;
            }
            auto it = std::find_if(inflight.begin(), inflight.end(),
                                   [&](const Inflight& f) { return f.id == e.id; });
            if (it == inflight.end()) continue; // of an earlier connection: those are sent again anyway
            if (e.kind == Event::Ack) {
                it->acked = true;
                ++acknowledged;
            } else {
                rewind = true;
            }
        }
        SpoolPosition upTo;
        bool advanced = false;
        // The spool advances only over acknowledged messages at the front. With ids 7, 8 and 9 in
        // flight and acks for 8 and 9, nothing moves until 7 is acknowledged. Then all three go,
        // and the spool is acknowledged up to 9's next position.
        while (!inflight.empty() && inflight.front().acked) {
            upTo = inflight.front().next;
            advanced = true;
            inflight.pop_front();
        }
        if (advanced) spool.acknowledge(upTo);
        // A failed delivery also rewinds, so messages already sent after it go out again and may
        // arrive twice.
        if (lost || rewind || !connected) {
            // Everything not acknowledged goes out again from the cursor.
            inflight.clear();
            sendPos = spool.cursor();
        }
        return lost;
    }

    void sendFromSpool() {
        // maxInflight caps the messages awaiting acknowledgement; the retained statuses use the
        // kRetainedRoom beyond it.
        while (connected && inflight.size() < static_cast<std::size_t>(settings.maxInflight)) {
            auto m = spool.read(sendPos);
            if (!m) return;
            const std::uint64_t id = ++nextId;
            try {
                auto msg = mqtt::make_message(m->topic, m->payload, 1, false);
                // QoS 1, not retained, with *this as listener, so on_success or on_failure reports
                // the delivery under its id.
                client.publish(msg, reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)), *this);
            } catch (const mqtt::exception&) {
                // Not connected after all: the lost-connection event brings us back.
                return;
            }
            inflight.push_back({id, m->next, false});
            sendPos = m->next;
        }
    }

    // Whether the client library took the message (it may refuse it while its
    // window is full, or when the connection has just gone).
    bool publishRaw(const std::string& topic, const std::string& payload, bool retain) {
        try {
            // Published without user context or listener, so these deliveries produce no events.
            client.publish(mqtt::make_message(topic, payload, 1, retain));
            return true;
        } catch (const mqtt::exception&) {
            return false;
        }
    }

    // Sends every retained value not yet sent on this connection; one the client
    // library did not take stays due and is tried again on the next round.
    void sendRetained() {
        std::vector<std::pair<std::string, std::string>> due;
        {
            std::lock_guard g(mutex);
            for (auto& [topic, r] : retained)
                if (!r.sent) due.emplace_back(topic, r.payload);
        }
        for (const auto& [topic, payload] : due) {
            // Stops at the first refusal; the rest stay due for the next round.
            if (!publishRaw(topic, payload, true)) return;
            std::lock_guard g(mutex);
            auto& r = retained[topic];
            if (r.payload == payload) // not changed meanwhile
                r.sent = true;
        }
    }

    // Unlike setRetained, always marks the value due and wakes no one; it is called from the
    // publisher thread, which sends afterwards.
    void markRetained(const std::string& topic, std::string payload) {
        std::lock_guard g(mutex);
        auto& r = retained[topic];
        r.payload = std::move(payload);
        r.known = true;
        r.sent = false;
    }

    void markSpoolStatus() {
        const auto c = spool.counts();
        // For instance {"queued":3,"queued_bytes":420,"lost":0}.
        markRetained(spoolStatusTopic(settings), "{\"queued\":" + std::to_string(c.messages) +
                                                     ",\"queued_bytes\":" + std::to_string(c.waitingBytes) +
                                                     ",\"lost\":" + std::to_string(c.lost) + "}");
    }

    void publishSpoolStatus() {
        markSpoolStatus();
        sendRetained();
    }

    void noteLosses() {
        const auto c = spool.counts();
        // Reports only growth of droppedFull since the last report: going from 120 to 150 logs
        // "dropped the 30 oldest messages".
        if (c.droppedFull == lostLogged) return;
        log(LogLevel::Error, "MQTT spool " + spool.dir() + " full (" +
                                 std::to_string(settings.spoolMaxBytes >> 20) + " MiB): dropped the " +
                                 std::to_string(c.droppedFull - lostLogged) + " oldest messages; " +
                                 std::to_string(c.lost) + " lost in all");
        lostLogged = c.droppedFull;
        if (connected) publishSpoolStatus();
    }

    void finish() {
        // A connection attempt still under way when the stop came: the client
        // library must be done with it before the client goes.
        if (connectToken && !connectToken->is_complete()) {
            try {
                connectToken->wait_for(std::chrono::seconds(1)); // a stop must stay quick
            } catch (const mqtt::exception&) {
            }
            // If the attempt did connect meanwhile, the drain below runs for it.
            if (client.is_connected()) connected = true;
        }
        connectToken.reset();
        if (connected) {
            const auto until = std::chrono::steady_clock::now() + settings.stopDrain;
            // Keeps handling acknowledgements and sending until nothing is in flight, the
            // connection drops, or stopDrain has passed.
            for (;;) {
                handleEvents();
                if (!connected) break;
                sendRetained();
                sendFromSpool();
                if (inflight.empty() || std::chrono::steady_clock::now() >= until) break;
                std::unique_lock lock(mutex);
                cv.wait_until(lock, until, [&] { return !events.empty(); });
            }
        }
        if (connected) {
            publishSpoolStatus();
            try {
                // A normal disconnect does not fire the will, so "offline" is published retained
                // here and waited for up to 500 ms.
                auto tok =
                    client.publish(mqtt::make_message(loggerStatusTopic(settings), "offline", 1, true));
                tok->wait_for(std::chrono::milliseconds(500));
            } catch (const mqtt::exception&) {
            }
        }
        try {
            if (client.is_connected())
                client.disconnect(std::chrono::milliseconds(300))->wait_for(std::chrono::milliseconds(500));
        } catch (const mqtt::exception&) {
        }
        connected = false;
        // Forced flushes: spool and seq files reach the disk however recently they were last
        // flushed.
        spool.sync(true);
        syncSeqs(true);
    }

    // The seq files to the disk at most every spoolSync, outside seqMutex.
    void syncSeqs(bool force) {
        std::vector<int> fds;
        {
            std::lock_guard g(seqMutex);
            // Skipped until spoolSync has passed since the last flush, unless forced.
            if (!force && std::chrono::steady_clock::now() - lastSeqSync < settings.spoolSync) return;
            fds = seqs.toSync();
            lastSeqSync = std::chrono::steady_clock::now();
        }
        // These are the duplicates from toSync. Closing them leaves the entries' own descriptors
        // open, and the flush runs without seqMutex, so enqueue is not held up by the disk.
        for (int fd : fds) {
            ::fdatasync(fd);
            ::close(fd);
        }
    }

    MqttSettings settings;
    LogFunction logFn;
    std::vector<std::string> startProblems; // of the seq files, logged once the thread is about to start
    CSpool spool;
    std::mutex seqMutex; // seq and append order agree
    CSeqStore seqs;
    // True after a refused append; the next stored message flips it back and logs the end of the
    // spell.
    bool appendFailing = false;
    std::uint64_t refusedSpell = 0; // messages the disk refused since it last took one
    static constexpr std::chrono::seconds kRefusedLogEvery{60};
    std::chrono::steady_clock::time_point refusedLogged{};
    std::chrono::steady_clock::time_point lastSeqSync{};
    mqtt::async_client client;

    std::mutex mutex;
    std::condition_variable cv;
    bool stopping = false;
    // Set by enqueue, setRetained and setTicker to end the publisher's wait early; cleared after
    // each wait.
    bool wake = false;
    std::deque<Event> events;
    struct Retained {
        std::string payload;
        // Lets a first payload that is empty still count as a change in setRetained.
        bool known = false;
        bool sent = false;
    };
    std::map<std::string, Retained> retained;
    std::mutex tickMutex; // the ticker and its period; held while it runs
    std::function<void(std::int64_t)> ticker;
    std::chrono::milliseconds tickPeriod{100};

    // Publisher thread only.
    std::atomic<bool> connected{false}; // written by the publisher thread only
    std::deque<Inflight> inflight;
    SpoolPosition sendPos;
    mqtt::token_ptr connectToken;
    std::uint64_t nextId = 0;
    std::optional<ConnectFailure> lastFailure;
    std::uint64_t lostLogged = 0;
    // Incremented by the publisher thread, read by status().
    std::atomic<std::uint64_t> acknowledged{0};
    std::atomic<std::uint64_t> connects{0};
    std::atomic<std::uint64_t> attempts{0};

    std::thread thread; // last: starts after everything above exists
};

// The publisher thread starts inside Impl's constructor, from the settings already stored in
// m_settings.
CMqttPublisher::CMqttPublisher(MqttSettings settings, LogFunction log)
    : m_settings(std::move(settings)), m_impl(std::make_unique<Impl>(m_settings, std::move(log))) {}

CMqttPublisher::~CMqttPublisher() {
    stop();
}

bool CMqttPublisher::enqueue(const std::string& topic,
                             const std::function<std::string(std::uint64_t)>& make) {
    return m_impl->enqueue(topic, make);
}

void CMqttPublisher::setRetained(const std::string& topic, std::string payload) {
    m_impl->setRetained(topic, std::move(payload));
}

// Replacing the ticker under tickMutex waits for any tick in progress, so the old ticker is not
// called after this returns. The wake applies the new period on the next round.
void CMqttPublisher::setTicker(std::function<void(std::int64_t)> tick, std::chrono::milliseconds period) {
    {
        std::lock_guard g(m_impl->tickMutex);
        m_impl->ticker = std::move(tick);
        m_impl->tickPeriod = period;
    }
    std::lock_guard g(m_impl->mutex);
    m_impl->wake = true;
    m_impl->cv.notify_all();
}

void CMqttPublisher::stop() {
    // Joins the publisher thread; later calls, including the destructor's, return at once.
    m_impl->stop();
}

void CMqttPublisher::log(LogLevel level, const std::string& line) const {
    m_impl->log(level, line);
}

CMqttPublisher::Status CMqttPublisher::status() const {
    // A snapshot of atomics and spool counts, read one by one rather than all at once.
    Status s;
    s.connected = m_impl->connected.load();
    const auto c = m_impl->spool.counts();
    s.queued = c.messages;
    s.queuedBytes = c.waitingBytes;
    s.lost = c.lost;
    s.acknowledged = m_impl->acknowledged.load();
    s.connects = m_impl->connects.load();
    s.attempts = m_impl->attempts.load();
    return s;
}

} // namespace kinetra
