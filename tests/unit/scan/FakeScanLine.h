// A line of simulated serial ports in simulated time, for the sensor scan. Each port
// holds sensors of kinetra-sim's device model (answers, streaming, frames); a sensor
// hears a request only when the line's baud rate and parity are its own, and a
// streaming sensor at other settings reaches the host as garbage, as on a real line.
// Every byte the scan writes is kept, to show it never sent a settings command.
#pragma once

#include "scan/ScanLine.h"
#include "simulator/DeviceCodec.h"
#include "simulator/RequestReader.h"
#include "simulator/SensorDevice.h"
#include "simulator/SimOptions.h"

#include <cerrno>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace kinetra::test {

struct FakeSensor {
    sim::SimOptions options;
    double turnaround = 0.002;     // seconds from the request's end to the answer's first byte
    bool refuseFunction03 = false; // answers Modbus 03 with an exception, as a sensor that knows only 04
};

inline FakeSensor Sensor(sim::Protocol protocol, sim::Model model, int address, int baud,
                         sim::Parity parity = sim::Parity::None) {
    FakeSensor s;
    s.options.protocol = protocol;
    s.options.model = model;
    s.options.address = address;
    s.options.baud = baud;
    s.options.parity = parity;
    s.options.layout = sim::defaultLayout(protocol, model);
    return s;
}

class FakeScanLine : public ScanLine {
public:
    struct Written {
        std::string port;
        int baud;
        char parity;
        std::vector<std::uint8_t> bytes;
    };

    void addPort(const std::string& path, std::vector<FakeSensor> sensors, int openError = 0) {
        Port& p = m_ports[path];
        p.openError = openError;
        for (FakeSensor& s : sensors) {
            Device d{s, std::make_unique<sim::SensorDevice>(s.options),
                     sim::RequestReader(s.options.protocol), 0};
            if (s.options.mode == sim::OutputMode::Auto) d.nextFrame = m_t + 0.0123;
            p.devices.push_back(std::move(d));
        }
    }

    double now() const override { return m_t; }
    int open(const std::string& path) override {
        auto it = m_ports.find(path);
        if (it == m_ports.end()) return ENOENT;
        if (it->second.openError) return it->second.openError;
        m_open = &it->second;
        m_openPath = path;
        ++opens;
        return 0;
    }
    bool configure(int baud, char parity) override {
        if (!m_open) return false;
        m_baud = baud;
        m_parity = parity;
        m_incoming.clear();
        return true;
    }
    bool write(const std::uint8_t* bytes, std::size_t n) override {
        if (!m_open) return false;
        written.push_back({m_openPath, m_baud, m_parity, {bytes, bytes + n}});
        const double arrived = m_t + static_cast<double>(n) * byteSeconds();
        for (Device& d : m_open->devices) {
            if (!matches(d)) continue;
            for (sim::ReaderEvent& e : d.reader.feed(bytes, n)) {
                if (e.kind != sim::ReaderEvent::Request) continue;
                std::optional<sim::Reply> r;
                if (d.sensor.refuseFunction03 && e.bytes.size() == 8 && e.bytes[1] == 0x03)
                    r = sim::Reply{sim::modbusException(e.bytes[0], 0x03, 0x01), std::nullopt};
                else
                    r = d.device->onRequest(e.bytes, arrived);
                if (r) schedule(r->frame, arrived + d.sensor.turnaround);
            }
        }
        return true;
    }
    std::size_t read(std::uint8_t* buf, std::size_t capacity, double until) override {
        if (!m_open) {
            m_t = std::max(m_t, until);
            return 0;
        }
        stream(until);
        if (m_incoming.empty() || m_incoming.front().first > until) {
            m_t = std::max(m_t, until);
            return 0;
        }
        m_t = std::max(m_t, m_incoming.front().first);
        std::size_t n = 0;
        while (n < capacity && !m_incoming.empty() && m_incoming.front().first <= m_t)
            buf[n++] = m_incoming.front().second, m_incoming.pop_front();
        if (onRead) onRead();
        return n;
    }
    void close() override {
        m_open = nullptr;
        m_incoming.clear();
        ++closes;
    }

    bool isOpen() const { return m_open != nullptr; }
    void advance(double seconds) { m_t += seconds; }

    std::vector<Written> written;
    int opens = 0, closes = 0;
    std::function<void()> onRead; // after every read that returned bytes

private:
    struct Device {
        FakeSensor sensor;
        std::unique_ptr<sim::SensorDevice> device;
        sim::RequestReader reader;
        double nextFrame;
    };
    struct Port {
        int openError = 0;
        std::vector<Device> devices;
    };

    static char letter(sim::Parity p) {
        return p == sim::Parity::None ? 'N' : p == sim::Parity::Even ? 'E' : 'O';
    }
    bool matches(const Device& d) const {
        return d.sensor.options.baud == m_baud && letter(d.sensor.options.parity) == m_parity;
    }
    double byteSeconds() const { return (m_parity == 'N' ? 10.0 : 11.0) / m_baud; }

    void schedule(const std::vector<std::uint8_t>& bytes, double start) {
        double t = std::max(start, m_incoming.empty() ? start : m_incoming.back().first);
        for (std::uint8_t b : bytes) {
            t += byteSeconds();
            m_incoming.emplace_back(t, b);
        }
    }

    // Frames of streaming sensors up to `until`: as sent, or as garbage when the line is
    // set otherwise (about as many bytes as the frame takes on the line at our rate).
    void stream(double until) {
        for (Device& d : m_open->devices) {
            if (d.device->mode() != sim::OutputMode::Auto) continue;
            const double period = 1.0 / d.device->rateHz();
            while (d.nextFrame <= until) {
                std::vector<std::uint8_t> frame = d.device->dataFrame(d.nextFrame);
                if (!matches(d)) {
                    const double sent = static_cast<double>(frame.size()) *
                                        (d.sensor.options.parity == sim::Parity::None ? 10.0 : 11.0) /
                                        d.sensor.options.baud;
                    frame.assign(std::max<std::size_t>(1, static_cast<std::size_t>(sent / byteSeconds())), 0);
                    for (auto& b : frame)
                        b = static_cast<std::uint8_t>(m_rng());
                }
                schedule(frame, d.nextFrame);
                d.nextFrame += period;
            }
        }
    }

    std::map<std::string, Port> m_ports;
    Port* m_open = nullptr;
    std::string m_openPath;
    double m_t = 1000;
    int m_baud = 9600;
    char m_parity = 'N';
    std::deque<std::pair<double, std::uint8_t>> m_incoming;
    std::mt19937 m_rng{7};
};

} // namespace kinetra::test
