// A sensor's readings and state to the MQTT publisher: the logger's record sink
// over the publishing sink (publish/), one per sensor.
#pragma once

#include "bus/BusScheduler.h"
#include "logger/RecordSink.h"
#include "publish/MqttSink.h"

namespace kinetra::logger {

class MqttRecordSink final : public RecordSink {
public:
    MqttRecordSink(CMqttSink& sink, const SensorIdentity& id) : m_sink(sink), m_nHandle(sink.addSensor(id)) {}
    ~MqttRecordSink() override { close(); }

    void take(const SensorReading& r) override {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(r.at.time_since_epoch()).count();
        m_sink.onFrame(m_nHandle, ms, r.record);
    }
    // The block's frames to the sensor's journal, so a killed logger loses none it had read.
    void blockDone() override { m_sink.commit(m_nHandle); }
    // The retained status topic: "answering", "streaming", "not answering", "waiting for device".
    void state(std::string_view text) { m_sink.onState(m_nHandle, text); }
    // The retained counters topic, at most once per summary interval.
    void counters(const SensorCounters& c) {
        m_sink.onCounters(m_nHandle, "{\"answers\":" + std::to_string(c.answers) +
                                         ",\"timeouts\":" + std::to_string(c.timeouts) +
                                         ",\"checksum_errors\":" + std::to_string(c.checksumErrors) +
                                         ",\"exceptions\":" + std::to_string(c.exceptions) +
                                         ",\"echo_mismatches\":" + std::to_string(c.echoMismatches) +
                                         ",\"reconnects\":" + std::to_string(c.reconnects) + "}");
    }
    // The pending batch and interval go to the spool, which keeps them: nothing is lost here.
    std::size_t close() override {
        m_sink.removeSensor(m_nHandle);
        return 0;
    }

private:
    CMqttSink& m_sink;
    int m_nHandle;
};

} // namespace kinetra::logger
