// kinetra-sim: a TX610 sensor on a pseudo-terminal. Prints the terminal's path, then
// answers requests and streams data until SIGTERM/SIGINT or until its standard input
// closes. See --help.
#include "simulator/LineOutput.h"
#include "simulator/RequestReader.h"
#include "simulator/SensorDevice.h"
#include "simulator/SimLog.h"
#include "simulator/SimOptions.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

using namespace kinetra::sim;

namespace {

// While no one holds the terminal open, look again this often.
constexpr int kIdleRecheckMs = 20;

double monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Standard input ends the simulator only when it is a pipe, socket or terminal: a
// background job's /dev/null or a file is not a sign to stop.
bool stdinIsWatched() {
    struct stat st {};
    if (fstat(STDIN_FILENO, &st) != 0) return false;
    return isatty(STDIN_FILENO) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

// A piece to write, and the setting that takes effect once it is out.
struct Outgoing {
    Piece piece;
    std::optional<Setting> after;
};

// The options of one sensor of a bus: the common ones with its address, model,
// layout and seed.
SimOptions memberOptions(const SimOptions& o, const SimOptions::BusMember& m) {
    SimOptions one = o;
    one.address = m.address;
    one.model = m.model;
    one.seed = o.seed + static_cast<std::uint64_t>(m.address);
    if (!o.layoutGiven) one.layout = defaultLayout(o.protocol, m.model);
    return one;
}

// The extra sensors of a bus beside the first, with their faults.
struct BusDevice {
    SensorDevice device;
    bool silent;
    double late;     // seconds
    double minQuiet; // seconds
};

// The address a request is for.
int requestAddress(Protocol p, const Bytes& request) {
    return p == Protocol::Vexa68 ? request[2] : request[0];
}

class Simulator {
public:
    Simulator(const SimOptions& o, int master, SimLog& log)
        : m_master(master), m_log(log), m_device(o.bus.empty() ? o : memberOptions(o, o.bus.front())),
          m_reader(o.protocol), m_line(o), m_t0(monotonicSeconds()), m_matchBaud(o.matchBaud),
          m_waitForRequest(o.streamAfterRequest && o.bus.empty()), m_echo(o.echo),
          m_minQuiet(o.minQuietMs / 1000.0) {
        if (m_device.mode() == OutputMode::Auto && !m_waitForRequest)
            m_schedule.start(m_t0, 1.0 / m_device.rateHz());
        for (const auto& m : o.bus)
            m_bus.push_back({SensorDevice(memberOptions(o, m)), m.silent, m.lateMs / 1000.0,
                             (m.minQuietMs >= 0 ? m.minQuietMs : o.minQuietMs) / 1000.0});
    }

    enum class End { Stop, Hangup };
    // Runs until a signal arrives on sigFd, standard input closes, or the sensor hangs up.
    End run(int sigFd, bool watchStdin);

private:
    bool checkConnected();
    void readRequests(double now);
    void enqueue(std::vector<Piece> pieces, std::optional<Setting> after);
    void writeDue(double now);
    void applyAfter(const Outgoing& o, double now);
    void autoOutput(double now);
    void disconnect();
    // The baud rate of the host's side of the terminal: a pseudo-terminal carries the
    // rate the host set as a setting, and its master side reads it back. 0 when it is
    // none of the sensor's rates.
    int hostBaud() const;
    bool hearsHost() const { return !m_matchBaud || m_device.hears(hostBaud()); }
    bool reachesHost() const { return !m_matchBaud || hostBaud() == m_device.baud(); }
    std::uint8_t junkAvoid() const {
        return m_device.protocol() == Protocol::Vexa68 ? 0x68 : static_cast<std::uint8_t>(m_device.address());
    }

    int m_master;
    SimLog& m_log;
    SensorDevice m_device;
    RequestReader m_reader;
    LineOutput m_line;
    OutputSchedule m_schedule;
    double m_t0;
    bool m_matchBaud;
    bool m_waitForRequest = false; // auto output waits for the first request answered
    bool m_echo;                   // the line hands every request back
    double m_minQuiet;             // seconds of quiet a request needs before it
    double m_lastLineByte = -1e9;  // when the last byte was on the line (either way)
    double m_requestGap = 1e9;     // the quiet before the request now being read
    bool m_connected = false;
    bool m_blocked = false; // the terminal's buffer is full: wait until it takes more
    std::deque<Outgoing> m_queue;
    std::vector<BusDevice> m_bus; // a bus: every sensor on the line (m_device is unused then)
    struct Late {
        double at;
        Bytes frame;
        std::uint8_t avoid;
    };
    std::vector<Late> m_late; // answers of late bus members, by when they are due
};

bool Simulator::checkConnected() {
    pollfd p{m_master, POLLIN, 0};
    if (poll(&p, 1, 0) < 0) return m_connected;
    // POLLHUP on the master: no one holds the terminal open.
    return (p.revents & POLLHUP) == 0;
}

int Simulator::hostBaud() const {
    static const std::pair<speed_t, int> speeds[] = {{B2400, 2400},    {B4800, 4800},   {B9600, 9600},
                                                     {B19200, 19200},  {B38400, 38400}, {B115200, 115200},
                                                     {B230400, 230400}};
    termios t{};
    if (tcgetattr(m_master, &t) != 0) return 0;
    const speed_t speed = cfgetospeed(&t);
    for (const auto& [code, baud] : speeds)
        if (code == speed) return baud;
    return 0;
}

void Simulator::disconnect() {
    m_connected = false;
    m_blocked = false;
    m_reader = RequestReader(m_device.protocol()); // a cut request does not outlive the session
    // A line no one listens to carries nothing; settings answered still take effect.
    const double now = monotonicSeconds();
    while (!m_queue.empty()) {
        applyAfter(m_queue.front(), now);
        m_queue.pop_front();
    }
}

void Simulator::readRequests(double now) {
    std::uint8_t buf[4096];
    for (;;) {
        const ssize_t n = read(m_master, buf, sizeof buf);
        if (n > 0) {
            // The quiet before a request counts to its first byte.
            if (m_reader.pending() == 0) m_requestGap = now - m_lastLineByte;
            m_lastLineByte = now;
            if (m_echo && m_connected)
                m_queue.push_back(
                    {Piece{Piece::Echo, now, Bytes(buf, buf + n), Bytes(buf, buf + n)}, std::nullopt});
            if (!hearsHost()) {
                // What a sensor hears at another baud rate is no request at all.
                m_log.write(now, "DROP", Bytes(buf, buf + n));
                m_reader = RequestReader(m_device.protocol());
                continue;
            }
            for (ReaderEvent& e : m_reader.feed(buf, static_cast<std::size_t>(n))) {
                if (e.kind == ReaderEvent::Dropped) {
                    m_log.write(now, "DROP", e.bytes);
                    continue;
                }
                m_log.write(now, "RX", e.bytes);
                if (!m_bus.empty()) {
                    // each sensor of the bus hears the request; only the one addressed answers
                    for (BusDevice& b : m_bus) {
                        if (m_requestGap < b.minQuiet) {
                            // taken as the tail of the traffic before it
                            if (requestAddress(b.device.protocol(), e.bytes) == b.device.address())
                                m_log.write(now, "IGNORE", e.bytes);
                            continue;
                        }
                        std::optional<Reply> r = b.device.onRequest(e.bytes, now - m_t0);
                        if (!r || b.silent) continue;
                        if (r->after) b.device.apply(*r->after); // a bus keeps its common line
                        const auto avoid = static_cast<std::uint8_t>(
                            b.device.protocol() == Protocol::Vexa68 ? 0x68 : b.device.address());
                        if (b.late > 0) {
                            // goes on the line when it is due, without holding up the others
                            m_late.push_back({now + b.late, std::move(r->frame), avoid});
                            std::stable_sort(m_late.begin(), m_late.end(),
                                             [](const Late& x, const Late& y) { return x.at < y.at; });
                        } else {
                            enqueue(m_line.plan(std::move(r->frame), now, avoid), std::nullopt);
                        }
                    }
                    continue;
                }
                if (m_requestGap < m_minQuiet) {
                    m_log.write(now, "IGNORE", e.bytes);
                    continue;
                }
                if (std::optional<Reply> r = m_device.onRequest(e.bytes, now - m_t0)) {
                    enqueue(m_line.plan(std::move(r->frame), now, junkAvoid()), r->after);
                    if (m_waitForRequest) {
                        // woken by its first request: the unasked frames begin
                        m_waitForRequest = false;
                        if (m_device.mode() == OutputMode::Auto)
                            m_schedule.start(now, 1.0 / m_device.rateHz());
                    }
                }
            }
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        // EIO: the host closed the terminal. That is normal: wait for it to come back.
        disconnect();
        return;
    }
}

void Simulator::enqueue(std::vector<Piece> pieces, std::optional<Setting> after) {
    // A silent sensor neither answers nor acts on what it hears.
    for (std::size_t i = 0; i < pieces.size(); ++i)
        m_queue.push_back({std::move(pieces[i]), i + 1 == pieces.size() ? after : std::nullopt});
}

void Simulator::applyAfter(const Outgoing& o, double now) {
    if (!o.after) return;
    const bool wasAuto = m_device.mode() == OutputMode::Auto;
    const int oldRate = m_device.rateHz();
    m_device.apply(*o.after);
    m_line.setLine(m_device.baud(), m_device.parity());
    if (m_device.mode() == OutputMode::Auto) {
        m_waitForRequest = false;
        if (!wasAuto)
            m_schedule.start(now, 1.0 / m_device.rateHz());
        else if (m_device.rateHz() != oldRate)
            m_schedule.setRate(1.0 / m_device.rateHz());
    }
}

void Simulator::writeDue(double now) {
    while (!m_queue.empty() && m_queue.front().piece.at <= now) {
        Outgoing& o = m_queue.front();
        const ssize_t n = write(m_master, o.piece.bytes.data(), o.piece.bytes.size());
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                m_blocked = true;
                return;
            }
            disconnect();
            return;
        }
        if (!o.piece.frame.empty()) {
            static const char* const tags[] = {"TX", "JUNK", "GARBLE", "ECHO"};
            m_log.write(now, tags[o.piece.kind], o.piece.frame);
            o.piece.frame.clear();
        }
        if (o.piece.kind != Piece::Echo) m_lastLineByte = now; // the echo is the request itself
        o.piece.bytes.erase(o.piece.bytes.begin(), o.piece.bytes.begin() + n);
        if (!o.piece.bytes.empty()) {
            m_blocked = true;
            return;
        }
        m_blocked = false;
        applyAfter(o, now);
        m_queue.pop_front();
    }
}

void Simulator::autoOutput(double now) {
    if (m_device.mode() != OutputMode::Auto || m_waitForRequest || now < m_schedule.due()) return;
    m_schedule.catchUp(now);
    Bytes frame = m_device.dataFrame(m_schedule.due() - m_t0);
    m_schedule.advance(static_cast<double>(frame.size()) * m_line.byteSeconds());
    // With no one listening, with a host that has stopped reading and a full terminal, or
    // with the line far behind (junk bytes make frames longer), the frame is lost, as it
    // would be at a receiver that overflows.
    if (m_connected && !m_blocked && m_line.freeAt() - now < OutputSchedule::kMaxLate) {
        std::vector<Piece> pieces = m_line.plan(std::move(frame), now, junkAvoid());
        if (!reachesHost()) garble(pieces, junkAvoid());
        enqueue(std::move(pieces), std::nullopt);
    }
}

Simulator::End Simulator::run(int sigFd, bool watchStdin) {
    m_connected = checkConnected();
    for (;;) {
        double now = monotonicSeconds();
        while (!m_late.empty() && m_late.front().at <= now) {
            if (m_connected)
                enqueue(m_line.plan(std::move(m_late.front().frame), now, m_late.front().avoid),
                        std::nullopt);
            m_late.erase(m_late.begin());
        }
        if (m_connected && !m_blocked) writeDue(now);
        autoOutput(now);
        if (m_queue.empty() && m_line.hangupDue()) return End::Hangup;

        // Sleep until the next thing to do.
        double wake = 1e300;
        if (!m_queue.empty() && !m_blocked) wake = m_queue.front().piece.at;
        if (m_device.mode() == OutputMode::Auto && !m_waitForRequest) wake = std::min(wake, m_schedule.due());
        if (!m_late.empty()) wake = std::min(wake, m_late.front().at);
        int timeoutMs = -1;
        if (wake < 1e299) timeoutMs = static_cast<int>(std::ceil(std::max(0.0, wake - now) * 1000.0));
        if (!m_connected && (timeoutMs < 0 || timeoutMs > kIdleRecheckMs)) timeoutMs = kIdleRecheckMs;

        pollfd fds[3];
        nfds_t nfds = 0;
        fds[nfds++] = {sigFd, POLLIN, 0};
        const nfds_t stdinAt = watchStdin ? nfds : 99;
        if (watchStdin) fds[nfds++] = {STDIN_FILENO, POLLIN, 0};
        const nfds_t masterAt = m_connected ? nfds : 99;
        if (m_connected) fds[nfds++] = {m_master, static_cast<short>(POLLIN | (m_blocked ? POLLOUT : 0)), 0};

        if (poll(fds, nfds, timeoutMs) < 0 && errno != EINTR) return End::Stop;
        now = monotonicSeconds();
        if (fds[0].revents) return End::Stop; // SIGTERM, SIGINT or SIGHUP
        if (stdinAt != 99 && fds[stdinAt].revents) {
            char sink[256];
            const ssize_t n = read(STDIN_FILENO, sink, sizeof sink);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return End::Stop;
        }
        if (masterAt != 99) {
            const short ev = fds[masterAt].revents;
            if (ev & POLLIN) readRequests(now);
            if (m_connected && (ev & POLLOUT)) m_blocked = false;
            if (m_connected && (ev & (POLLHUP | POLLERR)) && !(ev & POLLIN)) disconnect();
        } else if (!m_connected) {
            m_connected = checkConnected();
        }
    }
}

// Before hanging up, let the host read what was sent: closing the master throws away
// whatever the terminal still holds. Bytes reach the terminal's input a moment after
// they are written, so the input must stay empty for a while. Waits at most a second.
void drainBeforeHangup(int master) {
    constexpr double kMaxWait = 1.0, kEmptyFor = 0.02;
    constexpr useconds_t kLook = 2000;
    const int peer = ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (peer < 0) return;
    const double end = monotonicSeconds() + kMaxWait;
    double emptySince = monotonicSeconds();
    for (double now = emptySince; now < end && now - emptySince < kEmptyFor; now = monotonicSeconds()) {
        int unread = 0;
        if (ioctl(peer, FIONREAD, &unread) != 0) break;
        if (unread > 0) emptySince = now;
        usleep(kLook);
    }
    close(peer);
}

bool makeLink(const std::string& link, const char* target) {
    struct stat st {};
    // Replace a stale link from an earlier run, but never a file or folder.
    if (lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) return false;
        unlink(link.c_str());
    }
    return symlink(target, link.c_str()) == 0;
}

} // namespace

int main(int argc, char** argv) {
    const ParsedOptions parsed = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "kinetra-sim: %s (see --help)\n", parsed.error.c_str());
        return 2;
    }
    const SimOptions& o = parsed.options;
    if (o.help) {
        std::fputs(usageText().c_str(), stdout);
        return 0;
    }

    SimLog log;
    if (!o.logPath.empty() && !log.open(o.logPath)) {
        std::fprintf(stderr, "kinetra-sim: cannot write %s: %s\n", o.logPath.c_str(), std::strerror(errno));
        return 1;
    }

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    const int sigFd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    std::signal(SIGPIPE, SIG_IGN);

    termios raw{};
    cfmakeraw(&raw);
    cfsetspeed(&raw, B9600);
    int master = -1, slave = -1;
    char name[256] = {};
    if (sigFd < 0 || openpty(&master, &slave, name, &raw, nullptr) != 0) {
        std::fprintf(stderr, "kinetra-sim: cannot open a pseudo-terminal: %s\n", std::strerror(errno));
        return 1;
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    // Closing our end of the slave leaves the terminal hung up until the host opens it,
    // so nothing is written into it while no one listens.
    close(slave);

    if (!o.linkPath.empty() && !makeLink(o.linkPath, name)) {
        std::fprintf(stderr, "kinetra-sim: cannot link %s: %s\n", o.linkPath.c_str(),
                     errno ? std::strerror(errno) : "exists");
        close(master);
        return 1;
    }
    std::printf("%s\n", name);
    std::fflush(stdout);

    {
        Simulator sim(o, master, log);
        if (sim.run(sigFd, stdinIsWatched()) == Simulator::End::Hangup) drainBeforeHangup(master);
    }
    close(master);
    if (!o.linkPath.empty()) unlink(o.linkPath.c_str());
    return 0;
}
