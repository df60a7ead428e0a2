// The texts of the sensor search in the window (the Find button, its dialog and the
// offer to search), in both languages. {name} stands for a value filled in.
#pragma once

#include "res/Language.h"

#include <string>
#include <utility>
#include <vector>

namespace kinetra {

enum class ScanText {
    FindButton,     // caption of the Find button beside Open/Close
    FindButtonName, // its accessible name
    DialogTitle,
    Search, // starts a search
    Cancel, // stops it
    Use,    // takes the selected sensor's settings and opens the port
    Close,
    FullScan,     // check box: every address too
    Opening,      // {port}
    Listening,    // {port} {line}
    Asking,       // {port} {line} {protocol} {address}
    ProgressText, // {done} {total} {seconds}
    ColumnPort,
    ColumnBaud,
    ColumnParity,
    ColumnProtocol,
    ColumnAddress,
    ColumnOutput,
    ColumnModel,
    StreamingAt, // {rate}
    Polled,
    NothingFound,
    FoundCount,    // {count}
    PortBusy,      // {port}
    PortNotOpened, // {port} {reason}
    Cancelled,
    OfferText, // the probe of an opened port got no answer
    OfferCaption,
    ModelOr,      // between the last two models a sensor may be
    ProgressName, // accessible names
    StatusName,
    FoundListName,
};

// The UTF-8 text in the language.
const char* scanString(ScanText id, Language language);

// The text with each {key} replaced by its value.
std::string fillScanString(ScanText id, Language language,
                           const std::vector<std::pair<std::string, std::string>>& values);

} // namespace kinetra
