// The string table of the main window, ids 101 to 141, in both languages.
#pragma once

#include "res/Language.h"

namespace kinetra {

inline constexpr int kFirstStringId = 101;
inline constexpr int kLastStringId = 141;

// The strings the program asks for by name.
inline constexpr int kStrPortOpenFailed = 102;   // "Serial port open failed"
inline constexpr int kStrOpen = 103;             // button 1001 while closed
inline constexpr int kStrClose = 104;            // button 1001 while acquiring
inline constexpr int kStrStart = 105;            // button 1008 while not recording
inline constexpr int kStrStop = 106;             // button 1008 while recording
inline constexpr int kStrAnswerOutput = 114;     // Mode entry 0
inline constexpr int kStrAutoOutput = 115;       // Mode entry 1
inline constexpr int kStrOperationSuccess = 138; // a settings command confirmed

// Texts beyond the dialog's own table, kept here in both languages. {path},
// {group} and {reason} stand for the values filled in.
inline constexpr int kStrOpenNoPermission = 201; // why a port did not open: its group and the fix
inline constexpr int kStrOpenReason = 202;       // why a port did not open: the system's text
inline constexpr int kStrWaitingForDevice = 203; // mode label while a lost port is awaited
inline constexpr int kStrCommandNotSent = 204;   // a settings command that could not be written
// Accessible names of controls that have no caption of their own.
inline constexpr int kStrChart = 205;
inline constexpr int kStrChartViewButton = 206;
inline constexpr int kStrTraceBox = 207;
inline constexpr int kStrValueTable = 208;
inline constexpr int kStrDataFileBox = 209;
// Accessible names of the four "Set" buttons, which share one caption.
inline constexpr int kStrSetDevBaud = 210;
inline constexpr int kStrSetDevRate = 211;
inline constexpr int kStrSetDevAddr = 212;
inline constexpr int kStrSetDevParity = 213;

// The UTF-8 text of string id in language; nullptr for an id that has no string
// (only some ids of the range are used).
const char* loadString(int id, Language language);

} // namespace kinetra
