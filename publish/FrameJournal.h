// The frames of a batch not yet in the spool, kept on disk as they come, so a killed
// process loses none of them: each sensor's frames are appended to its own journal
// file (one write per block of frames read together, into the page cache), and the
// journal is emptied once the batch is in the spool (or counted as lost). At the
// next start whatever a journal still holds is read back and sent as a data message
// before live data.
//
// On disk, "<dir>/<sensor>.frames", every number little-endian:
//
//   header:  offset size
//            0      4    magic "KFJR"
//            4      2    layout version (2)
//            6      1    model (SensorModel)
//            7      1    acceleration unit (AccelUnit)
//            8      2    values per record (21)
//            10     2    0
//            12     4    CRC-32 of the 12 bytes before
//   record:  i64 arrival time (UTC ms), then each value of the frame as an IEEE-754
//            double (u64) in the order of kJournalFields, then the CRC-32 of those
//            176 bytes
//
// A record whose CRC does not hold, or one cut short by the kill, is not taken and
// is counted. A file of another layout version (or of the first one, which stored the
// frame as this machine's memory image), one whose name is not a sensor's, and
// anything that is not a regular file are reported and left alone; a journal about
// to be started where such a file lies moves it aside first, never over it. A kill
// between the batch reaching the spool and the journal being emptied (a few
// microseconds) would send that batch's frames twice, never lose them.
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

    // Starts an empty journal for `id` in `dir` (made when missing). A file already
    // there is moved aside to "<sensor>.frames.<n>.kept" (said in `error`). Returns
    // false, with the reason in `error`, when the file cannot be made; appends then
    // do nothing.
    bool open(const std::string& dir, const SensorIdentity& id, std::string* error = nullptr);
    bool isOpen() const { return m_fd >= 0; }
    // One frame, held until write().
    void append(const TimedFrame& frame);
    // The frames appended since the last write go to the file; false when the disk
    // refused them (they are then dropped from the journal, not from the batch).
    bool write();
    // The batch is in the spool, or counted as lost.
    void clear();
    // Removes the file (the sensor is gone, or the process stops cleanly, and its
    // last batch is in the spool or counted).
    void remove();

    struct Left {
        SensorIdentity id; // sensor, model and unit; `logger` is left empty
        std::vector<TimedFrame> frames;
        std::uint64_t unreadable = 0; // records that could not be read (damaged, cut short)
    };
    struct Recovered {
        std::vector<Left> journals;        // one per file taken, oldest frame first
        std::vector<std::string> problems; // one line per file left alone
    };
    // What the journals in `dir` hold; the files are left in place (see discard).
    static Recovered recover(const std::string& dir);
    static void discard(const std::string& dir, const std::string& sensor);

private:
    int m_fd = -1;
    std::string m_path;
    std::string m_held; // appended, not yet written
};

} // namespace kinetra
