// The serial port engine: one port for the whole program, opened and configured
// here, with a monitor thread that does all port I/O while the port is monitored.
// The monitor thread hands every block of received bytes to the owner (the main
// window) and writes the frames that the owner queues.
//
// Ports are named by their device path (/dev/ttyUSB0) or, on Windows, by their COM
// name (COM3, \\.\COM12); the name takes the place of the port number in the texts
// shown to the operator. SerialPortPosix.cpp and SerialPortWin32.cpp hold what the
// two systems do differently; SerialPort.cpp what they share.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "serial/FrameWrite.h"

#ifndef _WIN32
struct termios;
#endif

namespace kinetra {

// Passed with every received block; valid only while the owner handles it.
struct RxBlockInfo {
    std::string_view portName; // device path of the port the block came from
    int byteCount = 0;         // bytes read into the block (0 after a failed read)
    // When the monitor thread read the block: its last byte had arrived by then. An
    // answer is judged by this, not by when its block is handled.
    std::chrono::steady_clock::time_point arrival{};
};

// What the engine needs of its owner. deliverBlock and showMessage are called on
// the monitor thread (showMessage also on SetupPort's caller for a configuration
// failure). The monitor thread reads nothing more until deliverBlock returns: an
// owner either handles the block there, or keeps it in a queue that never drops
// and makes the monitor thread wait only when that is full (RxBlockQueue).
class SerialOwner {
public:
    virtual ~SerialOwner() = default;

    // One block of n received bytes; data[n] is a zero byte that n does not count.
    // The owner picks its parser by the protocol selection, read anew per block.
    // The block belongs to the engine and is freed when the call returns.
    virtual void deliverBlock(const std::uint8_t* data, std::size_t n, const RxBlockInfo& info) = 0;

    // A message box with an error icon and an OK button; returns when it is closed.
    virtual void showMessage(const std::string& text, const std::string& caption) = 0;

    // On the owner's thread: parses now the blocks it has been given and has kept
    // for later (none for an owner that parses each block as it is delivered).
    virtual void handleWaitingBlocks() {}

    // Called repeatedly on the thread that runs ShutdownPort or SetupPort while it
    // waits for the monitor thread to end. An owner that serves deliverBlock or
    // showMessage on that same thread (the window's thread) runs the waiting call
    // here, so the monitor thread can finish it and see the stop.
    virtual void runPendingCalls() {}

    // The port broke while monitored because the device went away or hung up:
    // called once, on the monitor thread, with the box's text and caption. The
    // owner tells its window at once and shows the box without making the monitor
    // thread wait for it, so that it may wait for the device (and set the port up
    // again) while the box is still open; it must not stop the monitor thread from
    // within this call. The default shows the box here and returns when it is closed.
    virtual void portLost(const std::string& text, const std::string& caption) { showMessage(text, caption); }

    // Whether failures are told in plain words with the system's reason ("reading
    // failed: Input/output error", an empty caption) instead of the window's texts
    // and captions: for an owner without a window that names the port itself.
    virtual bool plainTexts() const { return false; }
};

// Counters of the engine's work, for diagnostics and measurements.
struct SerialStats {
    std::uint64_t blocksDelivered = 0;
    std::uint64_t bytesDelivered = 0;
    std::uint64_t framesWritten = 0;
    std::uint64_t bytesWritten = 0;
    std::uint64_t framesDiscarded = 0; // queued while the port was failed
};

// How an operating system error of a port operation is treated.
enum class PortErrorKind {
    Pending,       // would block or was interrupted: nothing happened
    AccessDenied,  // the operator is told; the port fails
    BadCommand,    // the device is gone: the operator is told; the port fails
    InvalidHandle, // the port fails silently
    Other,         // reported with the system's text
};
// err is errno on POSIX systems and the Win32 error code on Windows.
PortErrorKind ClassifyPortError(int err);

// The three port operations of the monitor thread, as the operator's texts name them.
enum class PortOp { Wait, Write, Read };

// "<port> ERROR_ACCESS_DENIED，WriteFile() Error Code:<err>" and its caption, for the
// AccessDenied and BadCommand kinds.
std::string PortErrorText(std::string_view port, PortErrorKind kind, PortOp op, int err);
std::string PortErrorCaption(PortOp op);
// "reading failed: Input/output error": what failed and the system's reason.
std::string PlainPortErrorText(PortOp op, int err);

// The error report of a failed operation: operation name, system text and port,
// at most 199 characters.
std::string ApiErrorText(std::string_view operation, std::string_view systemText, std::string_view port);

inline constexpr char kApiErrorCaption[] = "Application Error";
inline constexpr char kReceiveErrorText[] = "Receive Error!";
inline constexpr char kReceiveErrorCaption[] = "COM Receive Error";

#ifndef _WIN32
// Raw 8-bit line settings with one stop bit, no flow control and the given baud
// rate and parity letter ('N', 'E', 'O', 'M', 'S', any case; others mean none).
// False, with t unchanged, when the baud rate has no line speed.
bool MakeLineSettings(termios& t, int baud, char parity);

// Opens a serial device for this program alone, as SetupPort does (flock and
// TIOCEXCL): the descriptor, or minus the system's error (-EBUSY when another program
// holds it, -ENODEV for something other than a character device). Used by the
// sensor scan, which talks to the line without a monitor thread.
int OpenSerialDevice(const std::string& path);
// Gives up the exclusive mode and closes a descriptor from OpenSerialDevice.
void CloseSerialDevice(int fd);
#else
// The COM port a name stands for: "COM3", "com3" or "\\.\COM12" give 3 and 12; 0
// for any other name or a number outside 1 to 199.
int ComPortNumber(std::string_view name);
// "\\.\COMn", the path that opens COM port n.
std::string ComDevicePath(int number);
#endif

class CSerialPort {
public:
    // The system's words for an error code of this platform.
    static std::string SystemErrorText(int err);

    enum class PortState {
        Closed, // no port
        Open,   // an open, usable port
        Failed, // the open failed or the port broke; no port I/O until set up again
    };

    static constexpr std::size_t kSendBufferSize = 512;
    // After each delivery the monitor thread lets the line run this long before it
    // reads again, so that while a sensor streams the frames of that time come as
    // one block, for one wake-up and one hand-over to the owner. It bounds what it
    // adds to the delivery delay; the first bytes after a quiet line are read at once.
    static constexpr std::chrono::microseconds kGatherTime{8000};

#ifndef _WIN32
    // How the device is opened: open(2) by default; tests put a failing one in.
    using OpenFunction = int (*)(const char* path, int flags);
#endif

    CSerialPort();
    virtual ~CSerialPort();
    CSerialPort(const CSerialPort&) = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;

    // Stops a running monitor thread, then opens the port exclusively and sets it to
    // baud, 8 data bits, the parity letter and one stop bit, RTS on. True when the
    // port was opened, even if a configuration step failed (that is reported to the
    // owner); false when it could not be opened (nothing shown, state Failed). A path
    // that is empty or names something other than a character device is refused:
    // false, with the engine untouched. The owner must outlive the monitor thread.
    bool SetupPort(SerialOwner* pPortOwner, const std::string& portName, int baud, char parity);

    // Starts the monitor thread. False when one is already running or no port was set up.
    bool StartMonitor();

    // Hands one frame to the monitor thread. The engine holds one frame: a frame
    // queued before the monitor thread wrote the previous one replaces it. Dropped
    // (false) without a port or when longer than the send buffer; a failed port
    // takes it and the monitor thread discards it.
    bool QueueSend(const std::uint8_t* bytes, std::size_t length);
    // Whether the frame queued last has been written to the line, and when: Waiting
    // while the monitor thread holds it, Unknown when it was dropped or no monitor
    // thread runs. Any thread may ask; it takes no lock.
    FrameWrite LastFrameWrite() const;

    // Stops the monitor thread (serving the owner's pending calls meanwhile) and
    // closes the port.
    void ShutdownPort();

    // The system's error of the last SetupPort that could not open its port (0 after
    // one that opened): EACCES when the user may not use the device, EBUSY when
    // another program holds it, ENOENT when it is not there, ENODEV when it is no
    // character device. On Windows the Win32 code: ERROR_ACCESS_DENIED when the port
    // is held, ERROR_FILE_NOT_FOUND when it is not there or the name is no COM port.
    int OpenError() const {
        return m_openError.load();
    }
#ifndef _WIN32
    void SetOpenFunction(OpenFunction open) {
        m_pfnOpen = open;
    }
#endif
    // The gather time of the next monitor thread; zero reads again at once.
    void SetGatherTime(std::chrono::microseconds t) {
        m_gatherTime = t;
    }

    PortState State() const;
    bool IsMonitorAlive() const {
        return m_bMonitorAlive.load();
    }
    const std::string& PortName() const {
        return m_portName;
    }
    SerialStats Stats() const;

private:
    // Shared by both systems (SerialPort.cpp).
    void StopMonitor();
    bool StopSignalled() const {
        return m_bStopSignalled.load();
    }
    void HandleIoError(PortOp op, int err);
    void ReportApiError(std::string_view operation, int err);
    // A failed step of setting up the line: the window's report, or plain words.
    void ReportSetupError(std::string_view operation, int err);
    void Deliver(const std::uint8_t* data, std::size_t n, std::chrono::steady_clock::time_point arrival);
    void NoteFrameWritten(std::size_t bytes);
    void NoteFrameDropped(bool discarded);

    // Each system's own (SerialPortPosix.cpp, SerialPortWin32.cpp).
    void MonitorProc();
    void SendPending();
    bool RestAfterDelivery();
    void SignalStop();
    void SignalSend();
    void ResetEvents();
    void CloseEvents();
    void ClosePort();
    void MarkFailed();
    void ConfigurePort(int baud, char parity, std::string& failedOp, int& err);
#ifdef _WIN32
    void DrainInput();
    bool BytesWaiting(unsigned long& n, int& err);
#else
    void PortEvent(short revents);
    void DrainInput(bool mayProbe);
#endif

    std::thread m_hMonitorThread;
    std::chrono::microseconds m_gatherTime = kGatherTime;
    mutable std::recursive_mutex m_csPort; // the port lock; never held across a call to the owner
    std::atomic<bool> m_bMonitorAlive{false};
    std::atomic<bool> m_bStopSignalled{false};
    std::mutex m_exitMutex; // guards the wait for m_bMonitorAlive to fall
    std::condition_variable m_exitCv;

#ifdef _WIN32
    // Handles as void* (HANDLE), so that this header needs no <windows.h>.
    void* m_hStopEvent = nullptr; // manual reset: asks the monitor thread to end
    void* m_hSendEvent = nullptr; // manual reset: a frame waits in the send buffer
    void* m_hComm = nullptr;      // the open port while the state is Open
    struct Overlapped;            // the completion records of the port-event wait and of reads and writes
    std::unique_ptr<Overlapped> m_pOverlapped;
#else
    int m_hStopEvent = -1; // eventfd: asks the monitor thread to end
    int m_hSendEvent = -1; // eventfd: a frame waits in the send buffer
    int m_hComm = -1;      // the open port's descriptor, or -1
    OpenFunction m_pfnOpen;
#endif
    PortState m_state = PortState::Closed;

    SerialOwner* m_pOwner = nullptr;
    std::atomic<int> m_openError{0};
    std::string m_portName;
    std::unique_ptr<std::uint8_t[]> m_pSendBuffer;
    std::size_t m_sendLength = 1;

    std::atomic<std::uint64_t> m_blocksDelivered{0};
    std::atomic<std::uint64_t> m_bytesDelivered{0};
    std::atomic<std::uint64_t> m_framesWritten{0};
    std::atomic<std::uint64_t> m_bytesWritten{0};
    std::atomic<std::uint64_t> m_framesDiscarded{0};
    // Frames queued so far, the number of the one written last (or dropped last),
    // and when it was written (steady clock, nanoseconds since its epoch).
    std::atomic<std::uint64_t> m_framesQueued{0};
    std::atomic<std::uint64_t> m_lastWritten{0};
    std::atomic<std::uint64_t> m_lastDropped{0};
    std::atomic<std::int64_t> m_lastWrittenAt{0};
};

} // namespace kinetra
