// The main window's side of the CSV data log: the log itself, the sink that the
// measurement record hands its rows to, and the box that tells the operator of the
// writer's failures. The window's handlers (Start/Stop 1008, Browse 1016, the file
// box 1073, closing) are CKinetraDlg members in KinetraDlgRecord.cpp.
#pragma once

#include "measure/Measurement.h"
#include "record/DataLog.h"

#include <QWidget>

#include <chrono>
#include <cstddef>
#include <string>

namespace kinetra {

inline constexpr char kBrowseTitle[] = "Please select the data storage path";
// Closing the window waits this long at most for the writer to write what is left.
inline constexpr std::chrono::seconds kCloseWriteWait{5};
// Told when the writer has not finished within that wait.
std::string closeUnfinishedText(int language);

// Shows the writer's messages in boxes owned by the window. The box is posted to the
// window's thread, so the writer never waits for the operator and closing the
// window never waits for a box. The window outlives its log's writer messages (the
// log stops telling once it shuts down); a box still queued when the window goes is
// dropped with it.
class CPostedDataLogNotifier final : public DataLogNotifier {
public:
    explicit CPostedDataLogNotifier(QWidget* owner) : m_owner(owner) {}
    void showMessage(const std::string& text) override;

private:
    QWidget* m_owner;
};

// Between the measurement record and the data log: passes every row and header line
// on, gives each row the output rate shown at that moment (the acquisition's rate
// text), and counts the rows handed over, which is what a recording must find on disk.
class CRecordingSink final : public RecordingSink {
public:
    explicit CRecordingSink(DataLog& log) : m_log(log) {}
    // The rate text the rows take; none: the log's own ("0").
    void setRateSource(const std::string* rate) { m_rate = rate; }
    bool recording() const override { return m_log.recording(); }
    void appendRow(const ValueText& text) override {
        if (m_rate != nullptr) m_log.setRateText(*m_rate);
        ++m_rows;
        m_log.appendRow(text);
    }
    void appendHeader(AccelUnit unit) override { m_log.appendHeader(unit); }
    std::size_t rows() const { return m_rows; }

private:
    DataLog& m_log;
    const std::string* m_rate = nullptr;
    std::size_t m_rows = 0;
};

// Everything of the data log that the window owns, in the order it must be torn
// down: the log goes before the notifier it calls.
struct CWindowDataLog {
    explicit CWindowDataLog(QWidget* owner, DataLogClock& clock = systemDataLogClock())
        : notifier(owner), log(clock, &notifier), sink(log) {}
    CPostedDataLogNotifier notifier;
    DataLog log;
    CRecordingSink sink;
    bool m_bRecording = false; // button 1008 shows "Stop"
};

} // namespace kinetra
