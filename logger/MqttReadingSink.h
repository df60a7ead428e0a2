// A sensor's readings and state to the MQTT publisher, one per sensor. Runs on the
// port's sink thread; the state comes from the main loop.
#pragma once

#include "bus/BusScheduler.h"
#include "measure/Reading.h"
#include "publish/MqttSink.h"

namespace kinetra::logger {

class MqttReadingSink final : public ReadingSink {
public:
    MqttReadingSink(CMqttSink& sink, const SensorIdentity& id) : m_sink(sink), m_handle(sink.addSensor(id)) {}
    ~MqttReadingSink() override { close(); }

    void take(std::span<const Reading> readings) override {
        for (const Reading& r : readings) {
            const auto ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(r.at.time_since_epoch()).count();
            const std::int64_t ms = ns >= 0 ? ns / 1'000'000 : (ns - 999'999) / 1'000'000;
            m_sink.onFrame(m_handle, ms, r.record, static_cast<std::int32_t>(ns - ms * 1'000'000));
        }
        // The frames to the sensor's journal, so a killed logger loses none it had read.
        m_sink.commit(m_handle);
    }
    // The retained status topic: "answering", "streaming", "not answering", "waiting for device".
    void state(std::string_view text) { m_sink.onState(m_handle, text); }
    // The retained counters topic, at most once per summary interval.
    void counters(const SensorCounters& c) {
        m_sink.onCounters(m_handle, "{\"answers\":" + std::to_string(c.answers) +
                                        ",\"timeouts\":" + std::to_string(c.timeouts) +
                                        ",\"checksum_errors\":" + std::to_string(c.checksumErrors) +
                                        ",\"exceptions\":" + std::to_string(c.exceptions) +
                                        ",\"echo_mismatches\":" + std::to_string(c.echoMismatches) +
                                        ",\"reconnects\":" + std::to_string(c.reconnects) + "}");
    }
    // The pending batch and interval go to the spool, which keeps them.
    void close() override {
        if (m_closed) return;
        m_closed = true;
        m_sink.removeSensor(m_handle);
    }

private:
    CMqttSink& m_sink;
    int m_handle;
    bool m_closed = false;
};

} // namespace kinetra::logger
