// The logger's MQTT sink: takes each decoded frame of each sensor, gathers the
// frames of `batch` into one data message and the frames of an interval into one
// summary message, and hands both to the publisher's spool; keeps each sensor's
// retained status current.
//
// Each frame is also kept in its sensor's journal in the spool folder until its batch
// is in the spool (or, refused by the disk, counted as dropped), so a killed logger loses no frame it had
// read: at the next start the journals' frames go to the spool first. The journal is written at each commit
// (the logger commits after every block it read) and at the publisher's tick.
//
// onFrame and onState may be called from any thread (one sensor's frames from one
// thread at a time, in order); the publisher's thread closes batches and intervals
// that no later frame closed.
#pragma once

#include "publish/FrameJournal.h"
#include "publish/MqttPublisher.h"
#include "publish/Payload.h"
#include "publish/Summary.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kinetra {

struct MqttSinkSettings {
    PayloadFormat payload = PayloadFormat::Json;
    std::chrono::milliseconds batch{100};
    std::chrono::milliseconds summary{1000};
    ZoneBounds zones;
    int zoneHold = kDefaultZoneHold;
};

// The largest batch, whatever `batch` says: keeps one message below about 256 KiB.
inline constexpr std::size_t kMaxFramesPerBatch = 1000;

class CMqttSink {
public:
    CMqttSink(CMqttPublisher& publisher, MqttSinkSettings settings);
    ~CMqttSink(); // flush(), and the journals are removed
    CMqttSink(const CMqttSink&) = delete;
    CMqttSink& operator=(const CMqttSink&) = delete;

    // A sensor to publish; returns its handle for onFrame and onState.
    int addSensor(const SensorIdentity& id);
    // Its pending batch and interval go to the spool; later calls with the handle do nothing.
    void removeSensor(int sensor);

    // One decoded frame that arrived at `timeMs` (UTC milliseconds) and nsInMs
    // nanoseconds.
    void onFrame(int sensor, std::int64_t timeMs, const MeasurementRecord& record, std::int32_t nsInMs = 0);
    // The frames given since the last commit go to the sensor's journal on disk.
    void commit(int sensor);
    // The sensor's state ("answering", "streaming", "not answering", "waiting for
    // device"): the retained status topic.
    void onState(int sensor, std::string_view state);
    // The sensor's counters (JSON): the retained counters topic, at most once per
    // summary interval (a newer value within it is dropped).
    void onCounters(int sensor, std::string json);

    // What became of the sensor's messages: spooled, or dropped because the disk
    // refused them (each dropped one still took its seq).
    struct Counts {
        std::uint64_t spooled = 0;       // data and summary messages
        std::uint64_t dropped = 0;       // data and summary messages
        std::uint64_t framesDropped = 0; // the frames of the dropped data messages
    };
    Counts counts(int sensor);

    // Closes every batch and interval that is due at `nowMs`.
    void tick(std::int64_t nowMs);
    // Every pending batch and running interval to the spool (before a clean stop).
    void flush();

private:
    struct Stream {
        explicit Stream(const SensorIdentity& i, const MqttSinkSettings& s);
        std::mutex mutex;
        SensorIdentity id;
        std::string dataTopic, summaryTopic, statusTopic, countersTopic;
        std::chrono::steady_clock::time_point countersSent{};
        std::vector<TimedFrame> batch;
        CFrameJournal journal; // the batch's frames, on disk
        std::int64_t batchStart = 0;
        CIntervalSummarizer summarizer;
        Counts counts;
        bool active = true;
    };
    Stream* stream(int sensor);
    // The batches and summaries that are due at nowMs, or, when final, all of them.
    void sendDue(std::int64_t nowMs, bool final);
    void sendBatch(Stream& s);
    void sendSummary(Stream& s, const IntervalSummary& summary);

    // What the journals of a killed run still hold: to the spool before anything else.
    void recoverJournals();

    CMqttPublisher& m_publisher;
    MqttSinkSettings m_settings;
    std::string m_journalDir;
    std::mutex m_mutex; // the list of streams
    std::vector<std::unique_ptr<Stream>> m_streams;
};

} // namespace kinetra
