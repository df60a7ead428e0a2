/*
 * Turns each sensor's frames into batched data messages and interval summaries on the publisher's
 * spool, and forwards counters and state as retained values. Each sensor has a Stream guarded by
 * its own mutex, while m_mutex guards only the stream list. Streams are only appended, so an index
 * from addSensor stays valid. A frame goes into the batch and the sensor's frame journal at once,
 * and leaves the journal only when its batch has been enqueued or counted as lost. The publisher's
 * ticker drives tick, which sends batches that are overdue; journals left from before the last
 * stop are spooled first, in the constructor.
 */
#include "publish/MqttSink.h"

namespace kinetra {

CMqttSink::Stream::Stream(const SensorIdentity& i, const MqttSinkSettings& s)
    : id(i), summarizer(s.summary.count(), IsVelocityModel(i.model), s.zones, s.zoneHold) {}

CMqttSink::CMqttSink(CMqttPublisher& publisher, MqttSinkSettings settings)
    : m_publisher(publisher), m_settings(settings), m_journalDir(publisher.settings().spoolDir + "/pending") {
    recoverJournals();
    // The tick period is a quarter of the batch period, at least 10 ms: a 200 ms batch gives 50
    // ms, and a 20 ms batch gives 10 ms.
    m_publisher.setTicker([this](std::int64_t now) { tick(now); },
                          std::max(std::chrono::milliseconds(10), m_settings.batch / 4));
}

CMqttSink::~CMqttSink() {
    // Clearing the ticker waits for a tick under way, so no tick touches the streams while they
    // are flushed and torn down.
    m_publisher.setTicker({}, std::chrono::milliseconds(100));
    flush();
    for (auto& s : m_streams) {
        std::lock_guard g(s->mutex);
        s->journal.remove();
    }
}

void CMqttSink::recoverJournals() {
    const MqttSettings& p = m_publisher.settings();
    CFrameJournal::Recovered found = CFrameJournal::recover(m_journalDir);
    for (const std::string& problem : found.problems)
        m_publisher.log(LogLevel::Warning, "MQTT " + problem);
    for (CFrameJournal::Left& left : found.journals) {
        // The logger name comes from the current settings, not from the journal.
        left.id.logger = p.logger;
        const std::string topic = sensorTopic(p, left.id.sensor, "data");
        std::size_t dropped = 0;
        const std::span<const TimedFrame> all(left.frames);
        // Frames are split into parts of at most kMaxFramesPerBatch: with 250 frames and a limit
        // of 100, the parts are 100, 100 and 50.
        for (std::size_t at = 0; at < all.size(); at += kMaxFramesPerBatch) {
            const auto part = all.subspan(at, std::min(kMaxFramesPerBatch, all.size() - at));
            // One the disk refused is counted as lost by the publisher, and its seq gap shows it.
            if (!m_publisher.enqueue(topic, [&](std::uint64_t seq) {
                    return formatData(m_settings.payload, left.id, seq, part);
                }))
                dropped += part.size();
        }
        // Logged only when something was left over, as a warning when any frame was dropped or any
        // record unreadable.
        if (!left.frames.empty() || left.unreadable > 0)
            m_publisher.log(
                dropped || left.unreadable ? LogLevel::Warning : LogLevel::Info,
                "MQTT frame journal of " + left.id.sensor + ": " +
                    std::to_string(left.frames.size() - dropped) +
                    " frames from before the last stop spooled" +
                    (dropped ? ", " + std::to_string(dropped) + " could not be stored (lost)" : "") +
                    (left.unreadable ? ", " + std::to_string(left.unreadable) +
                                           " records could not be read (damaged or cut short)"
                                     : ""));
        // Every frame is now in the spool or counted as lost.
        CFrameJournal::discard(m_journalDir, left.id.sensor);
    }
}

int CMqttSink::addSensor(const SensorIdentity& id) {
    auto s = std::make_unique<Stream>(id, m_settings);
    const MqttSettings& p = m_publisher.settings();
    s->dataTopic = sensorTopic(p, id.sensor, "data");
    s->summaryTopic = sensorTopic(p, id.sensor, "summary");
    s->statusTopic = sensorTopic(p, id.sensor, "status");
    s->countersTopic = sensorTopic(p, id.sensor, "counters");
    s->batch.reserve(64);
    std::string note;
    const bool journaled = s->journal.open(m_journalDir, id, &note);
    if (!note.empty()) m_publisher.log(journaled ? LogLevel::Warning : LogLevel::Error, "MQTT " + note);
    std::lock_guard g(m_mutex);
    m_streams.push_back(std::move(s));
    // The sensor's handle is its position in m_streams.
    return static_cast<int>(m_streams.size() - 1);
}

CMqttSink::Stream* CMqttSink::stream(int sensor) {
    std::lock_guard g(m_mutex);
    // Returning the raw pointer after unlocking works because each Stream lives in its own
    // unique_ptr and is not moved when the vector grows.
    if (sensor < 0 || static_cast<std::size_t>(sensor) >= m_streams.size()) return nullptr;
    return m_streams[static_cast<std::size_t>(sensor)].get();
}

void CMqttSink::removeSensor(int sensor) {
    Stream* s = stream(sensor);
    if (!s) return;
    std::lock_guard g(s->mutex);
    // A removed sensor stays in the list as inactive, and its index is not given again.
    if (!s->active) return;
    sendBatch(*s);
    IntervalSummary sum;
    if (s->summarizer.flush(0, sum, true)) sendSummary(*s, sum);
    s->journal.remove();
    s->active = false;
}

void CMqttSink::onFrame(int sensor, std::int64_t timeMs, const MeasurementRecord& record,
                        std::int32_t nsInMs) {
    Stream* s = stream(sensor);
    if (!s) return;
    std::lock_guard g(s->mutex);
    if (!s->active) return;
    // The old batch is sent first when it spans the batch period or is full, so this frame starts
    // a new one. With a 1000 ms batch started at 5000, a frame at 6000 sends it and opens a batch
    // at 6000.
    if (!s->batch.empty() &&
        (timeMs - s->batchStart >= m_settings.batch.count() || s->batch.size() >= kMaxFramesPerBatch))
        sendBatch(*s);
    if (s->batch.empty()) s->batchStart = timeMs;
    s->batch.push_back({timeMs, record, nsInMs});
    // The frames reach the disk on commit, or on the next tick for callers that never commit.
    s->journal.append(s->batch.back());
    IntervalSummary sum;
    if (s->summarizer.add(timeMs, record, sum)) sendSummary(*s, sum);
}

void CMqttSink::commit(int sensor) {
    Stream* s = stream(sensor);
    if (!s) return;
    std::lock_guard g(s->mutex);
    s->journal.write();
}

void CMqttSink::onCounters(int sensor, std::string json) {
    Stream* s = stream(sensor);
    if (!s) return;
    std::string topic;
    {
        std::lock_guard g(s->mutex);
        const auto now = std::chrono::steady_clock::now();
        // Counters go out at most once per summary period, and the first always goes. With 10 s:
        // values at 0 s, 3 s and 11 s are sent, skipped and sent.
        if (!s->active || (s->countersSent != std::chrono::steady_clock::time_point{} &&
                           now - s->countersSent < m_settings.summary))
            return;
        s->countersSent = now;
        topic = s->countersTopic;
    }
    m_publisher.setRetained(topic, std::move(json));
}

void CMqttSink::onState(int sensor, std::string_view state) {
    Stream* s = stream(sensor);
    if (!s) return;
    std::string topic;
    {
        std::lock_guard g(s->mutex);
        if (!s->active) return;
        topic = s->statusTopic;
    }
    m_publisher.setRetained(topic, std::string(state));
}

void CMqttSink::tick(std::int64_t nowMs) {
    sendDue(nowMs, false);
}

void CMqttSink::flush() {
    sendDue(0, true);
}

void CMqttSink::sendDue(std::int64_t nowMs, bool final) {
    // Pointers are copied under m_mutex, so addSensor is not held up while each stream is locked
    // in turn.
    std::vector<Stream*> all;
    {
        std::lock_guard g(m_mutex);
        for (auto& s : m_streams)
            all.push_back(s.get());
    }
    for (Stream* s : all) {
        std::lock_guard g(s->mutex);
        if (!s->active) continue;
        // A final pass sends every non-empty batch whatever its age.
        if (final || (!s->batch.empty() && nowMs - s->batchStart >= m_settings.batch.count())) sendBatch(*s);
        s->journal.write(); // frames of a caller that does not commit
        IntervalSummary sum;
        if (s->summarizer.flush(nowMs, sum, final)) sendSummary(*s, sum);
    }
}

void CMqttSink::sendBatch(Stream& s) {
    if (s.batch.empty()) return;
    if (m_publisher.enqueue(s.dataTopic, [&](std::uint64_t seq) {
            return formatData(m_settings.payload, s.id, seq, s.batch);
        })) {
        ++s.counts.spooled;
    } else {
        // Dropped, with its seq: counted here and by the publisher, never cleared in silence.
        ++s.counts.dropped;
        s.counts.framesDropped += s.batch.size();
    }
    // The journal is cleared even when the enqueue failed, because those frames are already
    // counted as dropped.
    s.journal.clear();
    s.batch.clear();
}

void CMqttSink::sendSummary(Stream& s, const IntervalSummary& sum) {
    if (m_publisher.enqueue(s.summaryTopic, [&](std::uint64_t seq) {
            return formatSummary(m_settings.payload, s.id, seq, sum);
        }))
        ++s.counts.spooled;
    else
        ++s.counts.dropped;
}

CMqttSink::Counts CMqttSink::counts(int sensor) {
    Stream* s = stream(sensor);
    // An unknown sensor gives all-zero counts.
    if (!s) return {};
    std::lock_guard g(s->mutex);
    return s->counts;
}

} // namespace kinetra
