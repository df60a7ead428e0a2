/*
 * Turns the scanner's progress reports, found sensors and results into the window's texts in its
 * language. It also maps a found sensor onto the window's list entries and the window's settings
 * onto a scan request. Each text function picks a ScanText id and fills its marks through
 * fillScanString; ChoiceForWindow and WindowScanRequest only look up and order values.
 */
#include "scan/ScanTexts.h"

#include "scan/ScanStrings.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace kinetra {

namespace {

std::string ProtocolName(DeviceProtocol p) {
    // Indexes the name table by the enum's value, so the table must follow the enum's order.
    return std::string(kProtocolNames[static_cast<std::size_t>(p)]);
}

} // namespace

std::string ProgressLine(const ScanProgress& p, Language language) {
    switch (p.step) {
    case ScanProgress::Step::Opening:
        return fillScanString(ScanText::Opening, language, {{"port", p.port}});
    case ScanProgress::Step::Listening:
        return fillScanString(ScanText::Listening, language, {{"port", p.port}, {"line", LineText(p.line)}});
    case ScanProgress::Step::Asking:
        return fillScanString(ScanText::Asking, language,
                              {{"port", p.port},
                               {"line", LineText(p.line)},
                               {"protocol", ProtocolName(p.protocol)},
                               {"address", std::to_string(p.address)}});
    // The end of the scan has no line of its own and gives an empty text.
    case ScanProgress::Step::Done:
        break;
    }
    return {};
}

std::string ProgressCount(const ScanProgress& p, Language language) {
    return fillScanString(ScanText::ProgressText, language,
                          {{"done", std::to_string(p.done)},
                           {"total", std::to_string(p.total)},
                           {"seconds", std::to_string(static_cast<long>(std::ceil(p.secondsLeft)))}});
}

std::vector<std::string> FoundColumns(const FoundSensor& s, Language language) {
    std::string output;
    if (s.mode == OutputMode::AutoOutput) {
        char rate[32];
        // The nominal rate is shown when one was matched, else the measured rate, with no
        // decimals: 9.7 Hz measured and no match shows "10".
        std::snprintf(rate, sizeof rate, "%.0f", s.nominalRateHz > 0 ? s.nominalRateHz : s.rateHz);
        output = fillScanString(ScanText::StreamingAt, language, {{"rate", rate}});
    } else {
        output = scanString(ScanText::Polled, language);
    }
    std::string models;
    for (std::size_t i = 0; i < s.models.size(); ++i) {
        // Models are joined as "A, B or C": a comma before each but the last, which gets the
        // language's own "or".
        if (i > 0) models += i + 1 == s.models.size() ? scanString(ScanText::ModelOr, language) : ", ";
        models += kModelNames[static_cast<std::size_t>(s.models[i])];
    }
    // The order is the columns' order, port to model.
    return {s.port,
            std::to_string(s.line.baud),
            std::string(1, s.line.parity),
            ProtocolName(s.protocol),
            std::to_string(s.address),
            output,
            models};
}

std::string ScanSummary(const ScanResult& r, Language language) {
    // A cancelled scan says so even if sensors were found before it stopped.
    std::string out = r.cancelled       ? scanString(ScanText::Cancelled, language)
                      : r.found.empty() ? scanString(ScanText::NothingFound, language)
                                        : fillScanString(ScanText::FoundCount, language,
                                                         {{"count", std::to_string(r.found.size())}});
    for (const SkippedPort& p : r.skipped) {
        // Text is added only for ports that exist but did not open.
        if (p.error == ENOENT) continue; // a port of the list that is not there says nothing new
        out += "\n";
        // A busy port gets its own text; any other error is shown with the system's text for its
        // errno.
        out += p.error == EBUSY ? fillScanString(ScanText::PortBusy, language, {{"port", p.port}})
                                : fillScanString(ScanText::PortNotOpened, language,
                                                 {{"port", p.port}, {"reason", std::strerror(p.error)}});
    }
    return out;
}

WindowChoice ChoiceForWindow(const FoundSensor& s, std::optional<SensorModel> currentModel) {
    WindowChoice c;
    c.port = s.port;
    const auto baud = std::find(kDeviceBaudRates.begin(), kDeviceBaudRates.end(), s.line.baud);
    // A baud rate missing from the list leaves baudIndex at -1.
    if (baud != kDeviceBaudRates.end()) c.baudIndex = static_cast<int>(baud - kDeviceBaudRates.begin());
    // Matches on the first character of each parity text; if several match the last wins, and none
    // leaves -1.
    for (std::size_t i = 0; i < kParityTexts.size(); ++i)
        if (kParityTexts[i][0] == s.line.parity) c.parityIndex = static_cast<int>(i);
    c.protocolIndex = static_cast<int>(s.protocol);
    // The current model is kept when the found sensor may be it, so an ambiguous sensor does not
    // change the window's model.
    c.modelIndex = static_cast<int>(s.pickModel(currentModel));
    c.address = std::to_string(s.address);
    return c;
}

ScanRequest WindowScanRequest(const std::vector<std::string>& portList, const StoredLine& current,
                              const std::optional<StoredLine>& stored, bool full) {
    ScanRequest r;
    r.full = full;
    // The current settings come before the stored ones, so the scan tries them first.
    r.stored.push_back(current);
    if (stored) r.stored.push_back(*stored);
    // The current port goes first unless it is empty; the list's ports follow without repeats.
    if (!current.port.empty()) r.ports.push_back(current.port);
    for (const std::string& p : portList)
        if (std::find(r.ports.begin(), r.ports.end(), p) == r.ports.end()) r.ports.push_back(p);
    return r;
}

} // namespace kinetra
