/*
 * Searches serial ports for sensors by trying line settings, protocols and addresses, and reports
 * each sensor that answers or streams. MakePlanImpl orders ports, line settings, protocols, likely
 * addresses and model variants from the request. run takes the ports in that order, and scanPort
 * runs each port's stages, either a quick stage (listen, then ask the likely addresses) or a sweep
 * (ask every other address). ask, listen and drain read through the port's frame finder and pass
 * frames to heard, which matches answers to recent asks, learns the turnaround and hands sensors
 * to report, which keeps one per protocol family and address. step sends progress with an estimate
 * of what is left, built from the same cost functions; it reads m_plan, which is set only while
 * run is running.
 */
#include "scan/SensorScan.h"

#include "protocol/FrameCodec.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <set>

namespace kinetra {

namespace {

// Late answers are matched to the asks they answer among this many recent ones.
constexpr std::size_t kRecentAsks = 8;

// Modbus and the other protocols have separate address ranges; an address outside its protocol's
// range never becomes a likely one.
bool AddressFits(DeviceProtocol p, int a) {
    return IsModbus(p) ? a >= kFirstAddressModbus && a <= kLastAddressModbus
                       : a >= kFirstAddress68 && a <= kLastAddress68;
}

// Long enough to hear one frame of the slowest auto-output: one output period, plus the wire time
// of the longest Modbus 03 read answer, plus a margin.
double ListenSeconds(const LineSetting& s) {
    return 1.0 / kSlowestOutputHz +
           static_cast<double>(LongestReadAnswer(DeviceProtocol::Modbus03)) * ByteSeconds(s) + kListenMargin;
}

// The request's wire time plus the wait for the answer to begin.
double AskSeconds(const LineSetting& s, DeviceProtocol p, double turnaround) {
    return static_cast<double>(ReadRequestSize(p)) * ByteSeconds(s) + turnaround;
}

int LongestAnswer(DeviceProtocol p) {
    return static_cast<int>(LongestReadAnswer(p));
}

// One sensor per protocol family and address on a port: Modbus 03 and 04 are the
// same sensor.
struct SensorKey {
    bool modbus;
    std::uint8_t address;
    friend auto operator<=>(const SensorKey&, const SensorKey&) = default;
};

// Modbus 03 and 04 map to the same key, so a sensor answering both is reported once.
SensorKey KeyOf(DeviceProtocol p, std::uint8_t a) {
    return {IsModbus(p), a};
}

} // namespace

// ---------------------------------------------------------------------------------
// What an answer tells

std::vector<SensorModel> ModelsOfFrame(const HeardFrame& f) {
    using M = SensorModel;
    // The models a frame may come from, judged by its kind and size.
    const std::vector<SensorModel> accOnly{M::TX610A, M::TX610B}, velocity{M::TX610C, M::TX610D};
    switch (f.kind) {
    case HeardFrame::Kind::Data68:
        // A size of 13 or 16 gives the acceleration-only list; any other size gives the velocity
        // list.
        return f.size == 13 || f.size == 16 ? accOnly : velocity;
    case HeardFrame::Kind::ModbusRead:
        // 12 bytes: the acceleration-only models' answer to 04 (one value per register
        // pair) and the velocity models' short form alike.
        if (f.size == 12) return {M::TX610A, M::TX610B, M::TX610C, M::TX610D};
        // Sizes below 44 other than 12 give the acceleration-only list.
        return f.size >= 44 ? velocity : accOnly;
    case HeardFrame::Kind::ModbusException:
        // An exception names no model and gives the empty list.
        break;
    }
    return {};
}

// Picks the listed output frequency nearest the measured rate by relative difference, within 15%;
// 0 means none fits. Against a listed 10, 9.3 Hz differs by 7% and gives 10 unless another listed
// value is nearer. Zero entries in the list are skipped.
int NominalOutputRate(double hz) {
    int best = 0;
    double bestDiff = 0;
    for (std::string_view t : kOutputFrequencyTexts) {
        const int v = std::stoi(std::string(t));
        if (v == 0) continue;
        const double diff = std::fabs(hz - v) / v;
        if (diff <= 0.15 && (best == 0 || diff < bestDiff)) {
            best = v;
            bestDiff = diff;
        }
    }
    return best;
}

// Joins with ", " and a final " or ", in English only; FoundColumns builds the same list in the
// window's language.
std::string FoundSensor::modelText() const {
    std::string out;
    for (std::size_t i = 0; i < models.size(); ++i) {
        if (i > 0) out += i + 1 == models.size() ? " or " : ", ";
        out += kModelNames[static_cast<std::size_t>(models[i])];
    }
    return out;
}

// The preferred model if the sensor may be it, else the first model it may be, else the default
// when no model is known.
SensorModel FoundSensor::pickModel(std::optional<SensorModel> preferred) const {
    if (preferred && std::find(models.begin(), models.end(), *preferred) != models.end()) return *preferred;
    return models.empty() ? SensorModel::TX610A : models.front();
}

// ---------------------------------------------------------------------------------
// The plan: ports, line settings, protocols and addresses in the order they are tried

struct SensorScanner::Plan {
    struct Port {
        std::string path;
        std::vector<LineSetting> lines;
        std::vector<DeviceProtocol> protocols;
        // Per protocol, the addresses each quick stage asks: stored ones first, then the default
        // likely address.
        std::map<DeviceProtocol, std::vector<std::uint8_t>> likely;
        std::vector<SensorModel> variants; // the read of the stored model's kind first
    };
    // A quick stage listens and asks the likely addresses at one line setting; a sweep
    // asks every other address there. A full scan sweeps the most likely setting (the
    // stored one, else the first-start one) right after asking there, then the rest.
    struct Stage {
        bool sweep;
        std::size_t line;
    };
    std::vector<Port> ports;
    bool full = false;

    // With three line settings a quick scan gives quick 0, quick 1, quick 2; a full scan gives
    // quick 0, sweep 0, quick 1, quick 2, sweep 1, sweep 2.
    std::vector<Stage> stages(const Port& p) const {
        std::vector<Stage> out;
        for (std::size_t i = 0; i < p.lines.size(); ++i) {
            out.push_back({false, i});
            if (full && i == 0) out.push_back({true, 0});
        }
        if (full)
            for (std::size_t i = 1; i < p.lines.size(); ++i)
                out.push_back({true, i});
        return out;
    }
    // The protocols a sweep asks in: one Modbus function (a sensor that does not know
    // it still answers with an exception) and the 68 protocol.
    std::vector<DeviceProtocol> sweepProtocols(const Port& p) const {
        std::vector<DeviceProtocol> out;
        bool modbus = false;
        for (DeviceProtocol q : p.protocols) {
            // Keeps the first Modbus protocol in the port's order and every other protocol: with
            // Modbus04, a non-Modbus protocol and Modbus03, the sweep asks in Modbus04 and the
            // non-Modbus one.
            if (IsModbus(q) && modbus) continue;
            modbus = modbus || IsModbus(q);
            out.push_back(q);
        }
        return out;
    }
    std::size_t quickAsks(const Port& p) const {
        // Counts every variant of every likely address, even those a quick stage later skips;
        // quickStage consumes the skipped ones so this count stays right.
        std::size_t n = 0;
        for (DeviceProtocol q : p.protocols)
            n += p.likely.at(q).size() * p.variants.size();
        return n;
    }
    std::size_t sweepAsks(const Port& p, DeviceProtocol q) const {
        const std::size_t range =
            IsModbus(q) ? kLastAddressModbus - kFirstAddressModbus + 1 : kLastAddress68 - kFirstAddress68 + 1;
        // The likely addresses were asked in the quick stages and are left out: a range of 10 with
        // 2 likely addresses gives 8 asks.
        return range - p.likely.at(q).size();
    }
};

namespace {

void AddLine(std::vector<LineSetting>& lines, LineSetting s) {
    // A setting that occurs again keeps its first, likelier place.
    if (std::find(lines.begin(), lines.end(), s) == lines.end()) lines.push_back(s);
}

} // namespace

namespace {
SensorScanner::Plan MakePlanImpl(const ScanRequest& r);
}

// ---------------------------------------------------------------------------------
// One port's scan in progress

struct SensorScanner::PortRun {
    const Plan::Port* port = nullptr;
    std::size_t index = 0;
    std::vector<Plan::Stage> stages;
    std::size_t stage = 0;     // the stage now running
    std::size_t stepsLeft = 0; // of the stage now running
    // The result being filled by run, into which report adds found sensors.
    ScanResult* result = nullptr;
    // Cleared at each stage, so bytes heard at one line setting never join a frame at the next.
    ScanFrameFinder finder;
    // The wait after a write for an answer to begin; it starts at kTurnaroundFirst and is relearnt
    // from each matched answer in heard.
    double turnaround = kTurnaroundFirst;
    double slowest = 0;    // the longest delay heard beyond the line time
    bool listened = false; // a full listen was done on this port
    bool activity = false; // bytes were heard that no one asked for
    // The index of the line setting at which the first sensor was found; after that only the sweep
    // of that setting still runs.
    std::optional<std::size_t> foundAt;
    // Set once a streaming sensor is reported; no further stage runs on the port.
    bool streaming = false;
    // The sensors already reported on this port, so each is reported once.
    std::set<SensorKey> known;
    struct Ask {
        DeviceProtocol protocol;
        std::uint8_t address;
        // The estimated time the request's last byte left, from which an answer's lateness is
        // measured.
        double writeEnd;
    };
    // The last kRecentAsks asks, so an answer that arrives after its wait can still be matched.
    std::deque<Ask> recent;
    // The ask waiting for its answer.
    std::optional<Ask> current;
    bool answered = false, refused = false;
    // Frames heard while listening, by sensor.
    std::map<SensorKey, std::vector<HeardFrame>> unasked;

    void consume() {
        // Never goes below zero, even when a stage makes more asks than were counted.
        if (stepsLeft > 0) --stepsLeft;
    }
    bool live(const Plan::Stage& s) const {
        if (streaming) return false;
        if (!foundAt) return true;
        return s.sweep && s.line == *foundAt;
    }
};

namespace {
SensorScanner::Plan MakePlanImpl(const ScanRequest& r) {
    SensorScanner::Plan plan;
    plan.full = r.full;
    std::vector<std::string> order;
    // Stored ports come first in stored order, but only those in the request's port list; then the
    // rest of the list, without repeats.
    for (const StoredLine& s : r.stored)
        if (!s.port.empty() && std::find(r.ports.begin(), r.ports.end(), s.port) != r.ports.end() &&
            std::find(order.begin(), order.end(), s.port) == order.end())
            order.push_back(s.port);
    for (const std::string& p : r.ports)
        if (std::find(order.begin(), order.end(), p) == order.end()) order.push_back(p);

    for (const std::string& path : order) {
        SensorScanner::Plan::Port port;
        port.path = path;
        // This port's stored settings first, then any other stored ones.
        std::vector<const StoredLine*> stored;
        for (const StoredLine& s : r.stored)
            if (s.port == path) stored.push_back(&s);
        for (const StoredLine& s : r.stored)
            if (s.port != path) stored.push_back(&s);

        // Line settings: the stored ones (this port's first), then the first-start setting, then
        // every parity with every baud in scan order, each setting once.
        for (const StoredLine* s : stored)
            if (s->line) AddLine(port.lines, *s->line);
        AddLine(port.lines, {kFirstStartBaud, kFirstStartParity});
        for (char parity : kScanParityOrder)
            for (int baud : kScanBaudOrder)
                AddLine(port.lines, {baud, parity});

        // Stored protocols first, then the rest of the scan order, each once.
        for (const StoredLine* s : stored)
            if (s->protocol &&
                std::find(port.protocols.begin(), port.protocols.end(), *s->protocol) == port.protocols.end())
                port.protocols.push_back(*s->protocol);
        for (DeviceProtocol p : kScanProtocolOrder)
            if (std::find(port.protocols.begin(), port.protocols.end(), p) == port.protocols.end())
                port.protocols.push_back(p);

        for (DeviceProtocol p : port.protocols) {
            std::vector<std::uint8_t>& a = port.likely[p];
            // Keeps only addresses within the protocol's range and drops repeats.
            auto add = [&](int v) {
                if (AddressFits(p, v) && std::find(a.begin(), a.end(), v) == a.end())
                    a.push_back(static_cast<std::uint8_t>(v));
            };
            for (const StoredLine* s : stored)
                for (std::uint8_t v : s->addresses)
                    add(v);
            add(IsModbus(p) ? kLikelyAddressModbus : kLikelyAddress68);
        }

        std::optional<SensorModel> model;
        // The first stored model, with this port's own settings looked at first.
        for (const StoredLine* s : stored)
            if (!model && s->model) model = s->model;
        // The variants hold the stored model, or the first acceleration-only model when none is
        // stored, then one model of the other kind.
        if (model && IsVelocityModel(*model))
            port.variants = {*model, SensorModel::TX610A};
        else
            port.variants = {model.value_or(SensorModel::TX610A), SensorModel::TX610C};
        plan.ports.push_back(std::move(port));
    }
    return plan;
}
} // namespace

// ---------------------------------------------------------------------------------
// Estimates

namespace {

struct StageCost {
    std::size_t steps = 0;
    double seconds = 0;
};

// Steps match what quickStage and sweepStage count: one for the listen plus every likely ask, or
// every sweep ask. Seconds assume no answer, so every ask waits its full turnaround. The extra
// asks a sweep makes after a refusal are not counted here; sweepStage adds them to stepsLeft as
// they come.
StageCost CostOf(const SensorScanner::Plan& plan, const SensorScanner::Plan::Port& port,
                 const SensorScanner::Plan::Stage& st, bool listenFull, double turnaround) {
    const LineSetting& s = port.lines[st.line];
    StageCost c;
    if (!st.sweep) {
        c.steps = 1;
        if (listenFull) c.seconds += ListenSeconds(s);
        for (DeviceProtocol p : port.protocols)
            c.seconds += static_cast<double>(port.likely.at(p).size() * port.variants.size()) *
                         AskSeconds(s, p, turnaround);
        c.steps += plan.quickAsks(port);
    } else {
        for (DeviceProtocol p : plan.sweepProtocols(port)) {
            const std::size_t n = plan.sweepAsks(port, p);
            c.steps += n;
            c.seconds += static_cast<double>(n) * AskSeconds(s, p, turnaround);
        }
    }
    c.seconds += turnaround; // the last answer's wait at the end of the stage
    return c;
}

// A port not yet begun: the first line setting is listened to in full; a port that
// stayed silent there needs no more listening.
StageCost PortCost(const SensorScanner::Plan& plan, const SensorScanner::Plan::Port& port) {
    StageCost total;
    bool first = true;
    // A port's first quick stage is costed with a full listen and later ones without, all at the
    // first turnaround.
    for (const auto& st : plan.stages(port)) {
        const StageCost c = CostOf(plan, port, st, first && !st.sweep, kTurnaroundFirst);
        if (!st.sweep) first = false;
        total.steps += c.steps;
        total.seconds += c.seconds;
    }
    return total;
}

} // namespace

double SensorScanner::WorstCaseSeconds(const ScanRequest& request) {
    // Builds its own plan and leaves m_plan alone.
    const Plan plan = MakePlanImpl(request);
    double s = 0;
    for (const Plan::Port& p : plan.ports)
        s += PortCost(plan, p).seconds;
    return s;
}

void SensorScanner::step(PortRun& run, ScanProgress::Step kind, const LineSetting& s, DeviceProtocol p,
                         std::uint8_t address) {
    ScanProgress pr;
    pr.step = kind;
    pr.port = run.port ? run.port->path : std::string();
    pr.line = s;
    pr.protocol = p;
    pr.address = address;
    pr.done = m_done;

    // What is left: the rest of this stage, the live stages after it, the ports after this.
    std::size_t steps = run.stepsLeft;
    double seconds = 0;
    // Before a port opens all its stages are still ahead, so its whole cost counts.
    if (kind == ScanProgress::Step::Opening) {
        const StageCost c = PortCost(*m_plan, *run.port);
        steps += c.steps;
        seconds += c.seconds;
    } else {
        if (run.stage < run.stages.size()) {
            const Plan::Stage& st = run.stages[run.stage];
            const StageCost whole = CostOf(*m_plan, *run.port, st, false, run.turnaround);
            // The running stage's seconds are prorated by the steps it has left: 4 of 10 steps
            // left of a 2.0 s stage counts 0.8 s.
            if (whole.steps > 0)
                seconds +=
                    whole.seconds * static_cast<double>(run.stepsLeft) / static_cast<double>(whole.steps);
            // A listen that is about to run adds its full time when it will listen in full.
            if (!st.sweep && kind == ScanProgress::Step::Listening && (run.activity || !run.listened))
                seconds += ListenSeconds(s);
        }
        for (std::size_t i = run.stage + 1; i < run.stages.size(); ++i) {
            // Stages that will be skipped are left out, and later quick stages listen in full only
            // if unasked bytes were heard.
            if (!run.live(run.stages[i])) continue;
            const StageCost c = CostOf(*m_plan, *run.port, run.stages[i], run.activity, run.turnaround);
            steps += c.steps;
            seconds += c.seconds;
        }
    }
    // Ports after this one are costed as not yet begun.
    for (std::size_t i = run.index + 1; i < m_plan->ports.size(); ++i) {
        const StageCost c = PortCost(*m_plan, m_plan->ports[i]);
        steps += c.steps;
        seconds += c.seconds;
    }
    // The total moves as the estimate changes, since it is what is done plus what is still
    // expected.
    pr.total = m_done + steps;
    pr.secondsLeft = seconds;
    m_observer.progress(pr);
}

// ---------------------------------------------------------------------------------
// The scan

ScanResult SensorScanner::run(const ScanRequest& request) {
    ScanResult result;
    const double start = m_line.now();
    const Plan plan = MakePlanImpl(request);
    // step reads the plan through m_plan, so m_plan points at this local plan only while the scan
    // runs and is reset before returning.
    m_plan = &plan;
    m_done = 0;
    for (std::size_t i = 0; i < plan.ports.size() && !cancelled(); ++i)
        scanPort(plan, i, result);
    result.cancelled = cancelled();
    result.seconds = m_line.now() - start;
    ScanProgress done;
    done.step = ScanProgress::Step::Done;
    // The last report has done equal to total.
    done.done = done.total = m_done;
    m_observer.progress(done);
    m_plan = nullptr;
    return result;
}

bool SensorScanner::scanPort(const Plan& plan, std::size_t portIndex, ScanResult& result) {
    PortRun run;
    run.port = &plan.ports[portIndex];
    run.index = portIndex;
    run.result = &result;
    run.stages = plan.stages(*run.port);
    run.stepsLeft = 0;
    step(run, ScanProgress::Step::Opening, {}, DeviceProtocol::Vexa68, 0);

    // A port that does not open is recorded with its error and skipped; no stage runs on it.
    if (const int err = m_line.open(run.port->path); err != 0) {
        SkippedPort sp{run.port->path, err};
        result.skipped.push_back(sp);
        m_observer.skipped(sp);
        return false;
    }

    std::optional<std::size_t> configured;
    for (run.stage = 0; run.stage < run.stages.size() && !cancelled(); ++run.stage) {
        const Plan::Stage st = run.stages[run.stage];
        if (!run.live(st)) continue;
        const LineSetting& s = run.port->lines[st.line];
        run.stepsLeft = CostOf(plan, *run.port, st, false, run.turnaround).steps;
        // The line is reconfigured only when the stage's setting differs from the last one
        // applied; if configuring fails the stage is skipped, and the next stage tries again.
        if (configured != st.line) {
            if (!m_line.configure(s.baud, s.parity)) continue;
            configured = st.line;
        }
        run.finder.clear();
        run.recent.clear();
        // A false return means cancelled, and the port is left.
        if (!(st.sweep ? sweepStage(run, s) : quickStage(run, s))) break;
        if (run.streaming) break;
        // An answer later than the turnaround learnt so far is still taken.
        if (!drain(run, m_line.now() + run.turnaround)) break;
        // Records the first setting where any sensor became known, which live() then uses to skip
        // the other settings.
        if (!run.known.empty() && !run.foundAt) run.foundAt = st.line;
    }
    // Reached on every path after a successful open, cancellation included.
    m_line.close();
    return true;
}

bool SensorScanner::quickStage(PortRun& run, const LineSetting& s) {
    step(run, ScanProgress::Step::Listening, s, DeviceProtocol::Vexa68, 0);
    if (!listen(run, s)) return false;
    // The listen counts as one step even when it was skipped because the line was quiet.
    ++m_done;
    run.consume();
    if (run.streaming) return true;
    // Asks each likely address in each variant until one answers; asks left out are still consumed
    // so the step count matches CostOf.
    for (DeviceProtocol p : run.port->protocols) {
        for (std::uint8_t a : run.port->likely.at(p)) {
            bool answered = false;
            for (SensorModel v : run.port->variants) {
                if (answered || run.known.count(KeyOf(p, a)) != 0) {
                    run.consume(); // nothing more to learn here
                    continue;
                }
                bool refused = false;
                if (!ask(run, s, p, a, v, answered, refused)) return false;
            }
        }
    }
    return true;
}

bool SensorScanner::sweepStage(PortRun& run, const LineSetting& s) {
    for (DeviceProtocol p : m_plan->sweepProtocols(*run.port)) {
        const int first = IsModbus(p) ? kFirstAddressModbus : kFirstAddress68;
        const int last = IsModbus(p) ? kLastAddressModbus : kLastAddress68;
        const auto& likely = run.port->likely.at(p);
        for (int a = first; a <= last; ++a) {
            const auto addr = static_cast<std::uint8_t>(a);
            // Likely addresses were already asked in the quick stage.
            if (std::find(likely.begin(), likely.end(), addr) != likely.end()) continue;
            if (run.known.count(KeyOf(p, addr)) != 0) {
                run.consume();
                continue;
            }
            bool answered = false, refused = false;
            if (!ask(run, s, p, addr, run.port->variants.front(), answered, refused)) return false;
            // Only a refusal without an answer leads to more asks.
            if (!refused || answered) continue;
            // A Modbus device is there but refused the read: the other function and the
            // other register window.
            const DeviceProtocol other =
                p == DeviceProtocol::Modbus03 ? DeviceProtocol::Modbus04 : DeviceProtocol::Modbus03;
            for (DeviceProtocol q : {p, other})
                for (SensorModel v : run.port->variants) {
                    // Skips the combination just asked and stops once any answer comes; each extra
                    // ask adds a step that CostOf did not plan.
                    if (answered || (q == p && v == run.port->variants.front())) continue;
                    ++run.stepsLeft;
                    bool again = false;
                    if (!ask(run, s, q, addr, v, answered, again)) return false;
                }
        }
    }
    return true;
}

bool SensorScanner::listen(PortRun& run, const LineSetting& s) {
    run.unasked.clear();
    // Listens in full only the first time on a port or after unasked bytes were heard; otherwise
    // the line is taken as quiet.
    const bool full = run.activity || !run.listened;
    run.listened = true;
    if (!full) return true;
    const double start = m_line.now();
    double deadline = start + ListenSeconds(s);
    bool extended = false;
    std::uint8_t buf[1024];
    while (!cancelled()) {
        const double now = m_line.now();
        if (now >= deadline) break;
        // Reads in slices of at most kCancelSlice so cancellation is seen quickly.
        const std::size_t n = m_line.read(buf, sizeof buf, std::min(deadline, now + kCancelSlice));
        if (n == 0) continue;
        run.activity = true;
        heard(run, run.finder.feed(buf, n, m_line.now()), s, true);
        if (!run.unasked.empty() && !extended) {
            // A sensor streams here: hear enough of its frames to take its rate.
            deadline = run.unasked.begin()->second.front().time + kRateListen;
            extended = true;
        }
        // Stops early once every sensor heard has sent kRateFrames frames.
        bool enough = !run.unasked.empty();
        for (const auto& [key, frames] : run.unasked)
            enough = enough && frames.size() >= static_cast<std::size_t>(kRateFrames);
        if (enough) break;
    }
    // A cancelled listen reports nothing.
    if (cancelled()) return false;

    for (const auto& [key, frames] : run.unasked) {
        FoundSensor f;
        f.line = s;
        f.protocol = frames.front().protocol();
        f.address = key.address;
        f.mode = OutputMode::AutoOutput;
        f.models = ModelsOfFrame(frames.front());
        if (frames.size() >= 2) {
            const double span = frames.back().time - frames.front().time;
            // The rate is frames less one over the time span: 11 frames over 1.0 s give 10 Hz.
            // With one frame, or a zero span, rateHz keeps its default.
            if (span > 0) f.rateHz = static_cast<double>(frames.size() - 1) / span;
            f.nominalRateHz = NominalOutputRate(f.rateHz);
        }
        report(run, f);
        run.streaming = true; // a streaming sensor has its line to itself: nothing to ask
    }
    return true;
}

bool SensorScanner::ask(PortRun& run, const LineSetting& s, DeviceProtocol p, std::uint8_t address,
                        SensorModel variant, bool& answered, bool& refused) {
    const std::optional<RequestFrame> req = BuildRequest(p, CommandKind::Read, address, 0, variant);
    // A request that cannot be built for this protocol, address and variant is skipped without
    // counting a step.
    if (!req) return true;
    step(run, ScanProgress::Step::Asking, s, p, address);
    ++m_done;
    run.consume();

    const double byteSeconds = ByteSeconds(s);
    const double written = m_line.now();
    // A failed write counts as no answer, not as a cancellation, and the scan goes on.
    if (!m_line.write(req->data(), req->size)) return true;
    // The end of writing is estimated from the request size at the line's byte time.
    const double writeEnd = written + static_cast<double>(req->size) * byteSeconds;
    run.current = PortRun::Ask{p, address, writeEnd};
    run.recent.push_back(*run.current);
    // Only the last kRecentAsks asks stay matchable.
    if (run.recent.size() > kRecentAsks) run.recent.pop_front();
    run.answered = run.refused = false;

    // Waits the learnt turnaround past the estimated end of writing.
    double deadline = writeEnd + run.turnaround;
    bool begun = false;
    std::uint8_t buf[1024];
    while (!cancelled()) {
        const double now = m_line.now();
        if (now >= deadline) break;
        const std::size_t n = m_line.read(buf, sizeof buf, std::min(deadline, now + kCancelSlice));
        if (n == 0) continue;
        heard(run, run.finder.feed(buf, n, m_line.now()), s, false);
        // Stops at the first answer or refusal from the sensor asked; frames from other sensors
        // keep the wait going.
        if (run.answered || run.refused) break;
        if (!begun && run.finder.held() > 0) {
            // An answer may have begun: give it the time the longest answer needs.
            begun = true;
            deadline = std::max(deadline, m_line.now() + LongestAnswer(p) * byteSeconds + run.turnaround);
        }
    }
    answered = run.answered;
    refused = run.refused;
    run.current.reset();
    // False only on cancellation.
    return !cancelled();
}

// Reads until the given time so late answers of the stage are still matched and reported; false
// only on cancellation.
bool SensorScanner::drain(PortRun& run, double until) {
    std::uint8_t buf[1024];
    const LineSetting& s = run.port->lines[run.stages[run.stage].line];
    while (!cancelled()) {
        const double now = m_line.now();
        if (now >= until) return true;
        const std::size_t n = m_line.read(buf, sizeof buf, std::min(until, now + kCancelSlice));
        if (n > 0) heard(run, run.finder.feed(buf, n, m_line.now()), s, false);
    }
    return false;
}

void SensorScanner::heard(PortRun& run, const std::vector<HeardFrame>& frames, const LineSetting& s,
                          bool listening) {
    for (const HeardFrame& f : frames) {
        const SensorKey key = KeyOf(f.protocol(), f.address);
        if (listening) {
            // While listening, every frame but an exception is kept by sensor, for the rate.
            if (f.kind != HeardFrame::Kind::ModbusException) run.unasked[key].push_back(f);
            continue;
        }
        // Which ask does it answer? The newest one to that sensor.
        const PortRun::Ask* asked = nullptr;
        // The newest matching ask is taken, so an answer is timed against the latest request to
        // its sensor.
        for (auto it = run.recent.rbegin(); it != run.recent.rend() && !asked; ++it)
            if (KeyOf(it->protocol, it->address) == key) asked = &*it;
        if (asked) {
            // The answer's own wire time is subtracted so only the delay before it began counts;
            // its byte count follows from the frame kind.
            const std::size_t bytes = f.kind == HeardFrame::Kind::Data68       ? std::size_t{f.size} + 1
                                      : f.kind == HeardFrame::Kind::ModbusRead ? std::size_t{f.size} + 5
                                                                               : 5;
            const double late = f.time - asked->writeEnd - static_cast<double>(bytes) * ByteSeconds(s);
            if (late > run.slowest) {
                run.slowest = late;
            }
            // Twice the slowest delay heard plus 5 ms, held within the bounds: a slowest delay of
            // 20 ms gives 45 ms if the bounds allow it.
            run.turnaround = std::clamp(2 * run.slowest + 0.005, kTurnaroundMin, kTurnaroundMax);
        } else {
            // Unasked bytes make the next quick stage listen in full.
            run.activity = true; // a frame nobody asked for
        }
        // Only a frame from the sensor of the running ask ends its wait.
        const bool current = run.current && KeyOf(run.current->protocol, run.current->address) == key;
        if (f.kind == HeardFrame::Kind::ModbusException) {
            if (current) run.refused = true;
            continue;
        }
        if (current) run.answered = true;
        FoundSensor found;
        found.line = s;
        found.protocol = f.protocol();
        found.address = f.address;
        found.mode = OutputMode::AnswerOutput;
        found.models = ModelsOfFrame(f);
        // Every answer is reported, whether current or late; report drops repeats.
        report(run, found);
    }
}

void SensorScanner::report(PortRun& run, FoundSensor s) {
    const SensorKey key = KeyOf(s.protocol, s.address);
    // A later frame from a known sensor is dropped, so the first report's settings and models
    // stand.
    if (!run.known.insert(key).second) return;
    s.port = run.port->path;
    run.result->found.push_back(s);
    m_observer.found(s);
}

// ---------------------------------------------------------------------------------
// Texts

std::string LineText(const LineSetting& s) {
    // 9600 with parity 'N' gives "9600 8N1".
    return std::to_string(s.baud) + " 8" + std::string(1, s.parity) + "1";
}

// English-only text of a progress report, ending in done/total and the seconds left rounded up;
// the Done step gives just "done".
std::string DescribeProgress(const ScanProgress& p) {
    char tail[64];
    std::snprintf(tail, sizeof tail, " (%zu/%zu, %.0f s left)", p.done, p.total, std::ceil(p.secondsLeft));
    switch (p.step) {
    case ScanProgress::Step::Opening:
        return p.port + ": opening" + tail;
    case ScanProgress::Step::Listening:
        return p.port + " " + LineText(p.line) + ": listening" + tail;
    case ScanProgress::Step::Asking:
        return p.port + " " + LineText(p.line) + ": " +
               std::string(kProtocolNames[static_cast<std::size_t>(p.protocol)]) + " address " +
               std::to_string(p.address) + tail;
    case ScanProgress::Step::Done:
        break;
    }
    return "done";
}

std::string DescribeFound(const FoundSensor& s) {
    std::string out = s.port + " " + LineText(s.line) + " " +
                      std::string(kProtocolNames[static_cast<std::size_t>(s.protocol)]) + " address " +
                      std::to_string(s.address) + " " + s.modelText();
    if (s.mode == OutputMode::AutoOutput) {
        char rate[48];
        // The measured rate with one decimal, not the nominal one.
        std::snprintf(rate, sizeof rate, ", streaming at %.1f Hz", s.rateHz);
        out += rate;
    } else {
        out += ", answers requests";
    }
    return out;
}

} // namespace kinetra
