// The frames of a batch not yet in the spool, kept on disk as they come, so a killed
// process loses none of them: each sensor's frames are appended to its own journal
// file (one write per block of frames read together, into the page cache), and the
// journal is emptied once the batch is in the spool. At the next start whatever a journal still holds is
// read back and sent as a data message before live data.
//
// On disk, "<dir>/<sensor>.frames":
//
//   header:  offset size
//            0      4    magic "KFJ1"
//            4      1    model (SensorModel)
//            5      1    acceleration unit (AccelUnit)
//            6      2    record size (little-endian), 8 + sizeof(MeasurementRecord)
//   record:  i64 arrival time (UTC ms), then the record's doubles as this machine
//            stores them
//
// A record cut short by the kill is dropped. A kill between the batch reaching the
// spool and the journal being emptied (a few microseconds) would send that batch's
// frames twice, never lose them.
#pragma once

#include "publish/Payload.h"

#include <string>
#include <vector>

namespace kinetra {

class CFrameJournal {
public:
    CFrameJournal() = default;
    ~CFrameJournal();
    CFrameJournal(const CFrameJournal&) = delete;
    CFrameJournal& operator=(const CFrameJournal&) = delete;

    // Starts an empty journal for `id` in `dir` (made when missing). Returns false, with
    // the reason in `error`, when the file cannot be made; appends then do nothing.
    bool open(const std::string& dir, const SensorIdentity& id, std::string* error = nullptr);
    bool isOpen() const { return m_fd >= 0; }
    // One frame, held until write().
    void append(const TimedFrame& frame);
    // The frames appended since the last write go to the file; false when the disk
    // refused them (they are then dropped from the journal, not from the batch).
    bool write();
    // The batch is in the spool.
    void clear();
    // Removes the file (the sensor is gone, or the process stops cleanly).
    void remove();

    struct Left {
        SensorIdentity id; // sensor, model and unit; `logger` is left empty
        std::vector<TimedFrame> frames;
    };
    // What the journals in `dir` hold, one entry per file with whole records, oldest
    // frame first; the files are left in place (see discard).
    static std::vector<Left> recover(const std::string& dir);
    static void discard(const std::string& dir, const std::string& sensor);

private:
    int m_fd = -1;
    std::string m_path;
    std::string m_held; // appended, not yet written
};

} // namespace kinetra
