/*
 * Runs one configured port. The constructor builds each sensor's CSV and, when MQTT is on, MQTT
 * sinks, and the main thread's tick() opens or reopens the serial port, drives the bus scheduler
 * and writes the counters and status lines. The monitor thread hands received blocks to
 * deliverBlock(), which feeds the scheduler under m_lock. Rows decoded from them come back through
 * Rows::appendRow, get a wall-time stamp from the frame clock, and are queued to PortSinks for the
 * sink thread. m_lock guards the scheduler, the sensor map and the frame clock, and it is not held
 * around SetupPort or ShutdownPort. stop() shuts the engine down, then drains the sink thread,
 * then writes the last status lines.
 */
#include "logger/PortRunner.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace kinetra::logger {

namespace {

// How often the sensors' counters are handed to MQTT (which sends them at most once
// per summary interval).
constexpr std::chrono::seconds kCountersTick{1};

// Whatever handOver the file gives, the scheduler gets kPolledHandOver, so an answer that is held
// up between the monitor thread's read and its hand-over is not timed out early.
BusLineSettings WithHandOver(BusLineSettings line) {
    line.handOver = kPolledHandOver;
    return line;
}

// The frame clock's time per character, from the line's baud and parity. stamp() is later given
// byte counts: the frame's bytes and those after it in the block.
FrameClock::Duration CharacterTime(const BusLineSettings& line) {
    return std::chrono::duration_cast<FrameClock::Duration>(
        std::chrono::duration<double>(CharacterSeconds(line.baud, line.parity)));
}

std::string Errno(int err) {
    char buf[128];
    return ::strerror_r(err, buf, sizeof buf); // the GNU form gives the text
}

} // namespace

// Sensors are added under m_lock like every later change. The first counters and status deadlines
// count from the same `now` as the sensors' statusSince.
PortRunner::PortRunner(const PortConfig& config, const LoggerConfig& logger, StatusLog& status,
                       std::function<void()> wake, CMqttSink* mqtt)
    : m_config(config), m_status(status), m_wake(std::move(wake)), m_mqtt(mqtt),
      m_statusInterval(logger.statusInterval), m_frameClock(CharacterTime(config.line)),
      m_bus(WithHandOver(config.line), *this, *this) {
    const BusTime now = BusClock::now();
    std::lock_guard g(m_lock);
    for (const BusSensorSettings& s : config.sensors)
        addSensor(s, logger, now);
    // This leaves the scheduler closed, so the first tick() starts looking for the device and
    // tries to open it.
    m_bus.lost("not opened yet");
    m_nextStatus = now + m_statusInterval;
    m_nextCounters = now + kCountersTick;
}

PortRunner::~PortRunner() {
    stop();
}

// Runs under m_lock, from the constructor and from applySensors. The SensorSinks is given to
// m_sinks before the measurement's sink is pointed at Rows, so its sinks list is complete before
// any reading of it can be queued.
void PortRunner::addSensor(const BusSensorSettings& s, const LoggerConfig& logger, BusTime now) {
    Sensor sensor;
    sensor.statusSince = now;
    sensor.bus = &m_bus.add(s, now);
    sensor.sinks = std::make_shared<SensorSinks>(s.name);
    const std::string folder = SensorFolder(logger, s);
    {
        // the data folder is made here; the sink makes the sensor's own folder again if it goes
        std::error_code ec;
        // A failure is not reported here; passing ec only keeps the call from throwing.
        std::filesystem::create_directories(folder, ec);
    }
    // The callback captures the sensor's name by value and maps Error to Priority::Error and every
    // other level to Info.
    auto csv = std::make_unique<CsvSink>(
        folder, std::string(kModelNames[static_cast<std::size_t>(s.model)]),
        [this, name = s.name](CsvSink::Level level, const std::string& text) {
            m_status.write(level == CsvSink::Level::Error ? Priority::Error : Priority::Info,
                           name + ": " + text);
        });
    // This raw pointer stays valid while the SensorSinks owns the sink. counts() and statusLines()
    // read it.
    sensor.csv = csv.get();
    m_status.write(Priority::Info, s.name + ": recording into " + csv->file());
    sensor.sinks->sinks.push_back(std::move(csv));
    if (m_mqtt) {
        auto mqtt = std::make_unique<MqttReadingSink>(
            *m_mqtt, SensorIdentity{logger.mqtt.publisher.logger, s.name, s.model, AccelUnit::G});
        sensor.mqtt = mqtt.get();
        // Before the port's first opening a sensor is starting, not waiting for it.
        mqtt->state(SensorStateText(m_openTried ? sensor.bus->state() : SensorState::Starting));
        sensor.sinks->sinks.push_back(std::move(mqtt));
    }
    m_sinks.add(sensor.sinks);
    // Rows reads the measurement's current record at each appendRow, so it holds a reference, not
    // a copy.
    sensor.rows = std::make_unique<Rows>(*this, *sensor.sinks, sensor.bus->measurement());
    sensor.bus->measurement().sink = sensor.rows.get();
    m_sensors[s.name] = std::move(sensor);
}

// The sink is detached first, so no row of this sensor is queued once the scheduler drops it.
// close() queues the sinks behind every reading already pushed. Erasing the entry frees Rows,
// while PortSinks keeps the SensorSinks until it has closed it.
void PortRunner::removeSensor(const std::string& name, BusTime now) {
    auto it = m_sensors.find(name);
    if (it == m_sensors.end()) return;
    it->second.bus->measurement().sink = nullptr;
    m_bus.remove(name, now);
    // its queued rows are written first; the sink tells of any it could not write
    m_sinks.close(it->second.sinks);
    m_status.write(Priority::Info, name + ": removed");
    m_sensors.erase(it);
}

// A running sensor whose settings differ by == is removed and then added again. Example: running
// {a, b}, file {b', c}: gone is a and b, then b' and c are added. Names are gathered first because
// removeSensor erases from m_sensors.
void PortRunner::applySensors(const PortConfig& config, const LoggerConfig& logger) {
    const BusTime now = BusClock::now();
    std::lock_guard g(m_lock);
    // removed or changed
    std::vector<std::string> gone;
    for (const auto& [name, sensor] : m_sensors) {
        auto it = std::find_if(config.sensors.begin(), config.sensors.end(),
                               [&](const BusSensorSettings& s) { return s.name == name; });
        if (it == config.sensors.end() || !(*it == sensor.bus->settings())) gone.push_back(name);
    }
    for (const std::string& name : gone)
        removeSensor(name, now);
    // added (or changed, back again)
    for (const BusSensorSettings& s : config.sensors)
        if (!m_sensors.count(s.name)) addSensor(s, logger, now);
    // The port that is open keeps its path and line until it is next opened, since tryOpen reads
    // them from m_config.
    m_config = config;
}

// Called from tick() without m_lock, so setting up the engine never blocks the monitor thread's
// hand-over.
void PortRunner::tryOpen(BusTime now) {
    // The device at its path, or an adapter back under another number by its by-id name.
    const std::string found = m_return.look(now, m_config.path);
    const std::string path = found.empty() ? m_config.path : found;
    if (!m_port.SetupPort(this, path, m_config.line.baud, m_config.line.parity)) {
        const int err = m_port.OpenError();
        const std::string reason =
            m_config.path + ": " + (err ? Errno(err) : std::string("cannot be opened"));
        // The warning is written only when the reason changes, so a port that stays missing gives
        // one line, not one every kReopenEvery.
        if (reason != m_openFailure) m_status.write(Priority::Warning, "port " + reason + ": waiting for it");
        m_openFailure = reason;
        std::lock_guard g(m_lock);
        m_bus.lost(reason);
        // std::exchange sets m_openTried and returns its old value, so this runs only on the first
        // failed attempt.
        if (!std::exchange(m_openTried, true))
            for (auto& [name, s] : m_sensors)
                if (s.mqtt) s.mqtt->state(SensorStateText(s.bus->state())); // no change the bus would tell
        return;
    }
    // Polled lines answer at once: hand each block on without gathering more.
    const bool stream = m_config.sensors.size() == 1 && m_config.sensors.front().mode == SensorMode::Stream;
    m_port.SetGatherTime(stream ? kStreamGatherTime : std::chrono::microseconds(0));
    // Cleared before StartMonitor, so a loss the new monitor thread reports cannot be wiped out
    // afterwards.
    m_lost = false;
    m_openTried = true;
    m_openFailure.clear();
    {
        std::lock_guard g(m_lock);
        m_lostReason.clear();
        m_frameClock.reset();
        m_bus.opened(BusClock::now());
    }
    // On failure the scheduler is left closed, and the next tick() looks for the device again.
    if (!m_port.StartMonitor()) {
        std::lock_guard g(m_lock);
        m_bus.lost("the port's monitor did not start");
        return;
    }
    // Only a port opened at its configured path is given to m_return to follow; one found under
    // another name is logged instead.
    m_return.stop();
    if (path == m_config.path)
        m_return.follow(path);
    else
        m_status.write(Priority::Info, "port " + m_config.path + ": found again as " + path);
}

// Returns BusTime::max() once stopped, so this port never sets the main loop's earliest wake. A
// loss flagged by portLost() or a failed engine is turned into m_bus.lost() under the lock.
// Reopening then runs outside it.
BusTime PortRunner::tick(BusTime now) {
    if (m_stopped) return BusTime::max();
    bool open;
    {
        std::lock_guard g(m_lock);
        open = m_bus.open();
        if (open && (m_lost || m_port.State() == CSerialPort::PortState::Failed)) {
            m_bus.lost(m_lostReason.empty() ? "the port failed" : m_lostReason);
            open = false;
        }
    }
    // The look-up starts from the first tick that finds the port closed.
    if (!open && !m_return.waiting()) m_return.lookFrom(now);
    if (!open && now >= m_return.nextLook()) {
        m_port.ShutdownPort(); // the monitor thread of a lost port ends here, outside the lock
        tryOpen(now);
    }
    std::lock_guard g(m_lock);
    m_bus.run(now);
    if (now >= m_nextCounters) countersTick(now);
    if (now >= m_nextStatus) statusLines(now);
    // Example: scheduler due in 10 ms, counters in 1 s, status in 60 s gives now + 10 ms. While
    // closed, the next look may be earlier.
    BusTime next = std::min({m_bus.nextWake(), m_nextCounters, m_nextStatus});
    if (!m_bus.open()) next = std::min(next, m_return.nextLook());
    return next;
}

// The counters are cumulative; the MQTT sink decides when to publish them.
void PortRunner::countersTick(BusTime now) {
    m_nextCounters = now + kCountersTick;
    for (auto& [name, s] : m_sensors)
        if (s.mqtt) s.mqtt->counters(s.bus->counters());
}

// Rows the CSV sink failed and readings PortSinks refused both count as not written, so a full
// queue shows in the status lines.
PortRunner::Counts PortRunner::counts(const Sensor& s) const {
    // a reading the queue could not take is a row not written
    return {s.csv->rowsWritten(), s.csv->rowsNotWritten() + s.sinks->lost.load(std::memory_order_relaxed)};
}

// Each figure is the change since the last line. Example: 1200 frames then and 4200 now gives
// "frames 3000". The seconds count from statusSince and are truncated. The snapshots are taken
// only after the line is written.
void PortRunner::statusLines(BusTime now) {
    m_nextStatus = now + m_statusInterval;
    for (auto& [name, s] : m_sensors) {
        const SensorCounters& c = s.bus->counters();
        const Counts rows = counts(s);
        const std::string fault = s.csv->fault();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - s.statusSince).count();
        s.statusSince = now;
        std::string state(SensorStateText(s.bus->state()));
        if (s.bus->state() == SensorState::Refusing) state += " (" + s.bus->exceptionText() + ")";
        const SensorCounters& l = s.lastStatus;
        const auto since = [](std::uint64_t total, std::uint64_t before) {
            return std::to_string(total - before);
        };
        m_status.write(Priority::Info, name + ": " + state + ", in the last " + std::to_string(seconds) +
                                           " s: frames " + since(c.frames, l.frames) + ", checksum errors " +
                                           since(c.checksumErrors, l.checksumErrors) + ", timeouts " +
                                           since(c.timeouts, l.timeouts) + ", answers " +
                                           since(c.answers, l.answers) + ", exceptions " +
                                           since(c.exceptions, l.exceptions) + ", echo mismatches " +
                                           since(c.echoMismatches, l.echoMismatches) + ", reconnects " +
                                           since(c.reconnects, l.reconnects) + ", rows written " +
                                           since(rows.written, s.atStatus.written) + ", rows not written " +
                                           since(rows.notWritten, s.atStatus.notWritten) +
                                           (fault.empty() ? std::string() : "; CSV not written: " + fault));
        s.lastStatus = c;
        s.atStatus = rows;
    }
}

// m_stopped makes later tick() calls return at once. The engine stops first, so no block arrives
// while the sink thread drains. The final status line then includes rows written during the drain.
void PortRunner::stop() {
    if (m_stopped) return;
    m_stopped = true;
    m_port.ShutdownPort();
    // every row queued is written (or told lost) before the last counts
    m_sinks.stop();
    std::lock_guard g(m_lock);
    for (auto& [name, s] : m_sensors)
        s.bus->measurement().sink = nullptr;
    statusLines(BusClock::now()); // the counts since the last status lines
}

// Runs on the monitor thread.
void PortRunner::deliverBlock(const std::uint8_t* data, std::size_t n, const RxBlockInfo& info) {
    // Judged by when the block was read, not by when the lock was had.
    const BusTime arrival = info.arrival != BusTime{} ? info.arrival : BusClock::now();
    bool sooner;
    {
        std::lock_guard g(m_lock);
        // Set before received(), because the rows decoded while it runs are stamped from this time
        // by Rows::appendRow.
        m_blockRead = WallTimeOf(arrival);
        const BusTime before = m_bus.nextWake();
        m_bus.received(data, n, arrival);
        sooner = m_bus.nextWake() < before;
    }
    // PortSinks::wake() returns at once when nothing was queued.
    m_sinks.wake();
    // The main loop sleeps until the earliest wake-up of all ports: it is woken only
    // when this block brought this port's sooner (an answer completed, so the line is
    // free for the next request). A piece of an answer still coming, or a stream's
    // frames, need nothing of it.
    if (sooner) m_wake();
}

// The ValueText is not used; the reading is copied from the measurement state. A full queue is
// counted as lost inside push(), so its result is not needed here.
void PortRunner::Rows::appendRow(const ValueText&) {
    Reading r;
    r.record = m_m.record;
    r.frequencySource = m_m.frequencySource;
    r.at = m_port.m_frameClock.stamp(m_port.m_blockRead, m_m.bytesAfterFrame, m_m.frameBytes);
    m_port.m_sinks.push(m_sinks, r);
}

void PortRunner::showMessage(const std::string& text, const std::string& caption) {
    m_status.write(Priority::Error,
                   "port " + m_config.path + ": " + (caption.empty() ? "" : caption + ": ") + text);
}

// Monitor thread: the reason is set under the lock, and m_lost is atomic. The wake makes tick()
// run soon, where it marks the scheduler lost with this reason.
void PortRunner::portLost(const std::string& text, const std::string& caption) {
    showMessage(text, caption);
    {
        std::lock_guard g(m_lock);
        m_lostReason = "device gone";
    }
    m_lost = true;
    m_wake();
}

bool PortRunner::send(const std::uint8_t* bytes, std::size_t n) {
    return m_port.QueueSend(bytes, n);
}

FrameWrite PortRunner::lastWrite() const {
    return m_port.LastFrameWrite();
}

// Called under m_lock, so the sensor map can be looked up. The three states that keep a sensor
// from answering are logged as warnings, and the MQTT status follows every change.
void PortRunner::stateChanged(BusSensor& sensor, SensorState state, std::string_view reason) {
    Priority p = Priority::Info;
    if (state == SensorState::NotAnswering || state == SensorState::WaitingForDevice ||
        state == SensorState::Refusing)
        p = Priority::Warning;
    std::string text = sensor.name() + ": " + std::string(SensorStateText(state));
    if (!reason.empty()) text += " (" + std::string(reason) + ")";
    m_status.write(p, text);
    if (auto it = m_sensors.find(sensor.name()); it != m_sensors.end() && it->second.mqtt)
        it->second.mqtt->state(SensorStateText(state));
}

void PortRunner::echoSeen() {
    m_status.write(Priority::Warning,
                   "port " + m_config.path +
                       ": the line hands our requests back before the answers (an adapter "
                       "without automatic direction control): set echo = true for this port");
}

void PortRunner::lineNotQuiet() {
    m_status.write(Priority::Error,
                   "port " + m_config.path +
                       ": the line carries data nobody asked for: a sensor on this shared port "
                       "streams on its own; set it to answer requests or give it a port of its own");
}

} // namespace kinetra::logger
