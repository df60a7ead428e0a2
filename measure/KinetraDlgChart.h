// The main window's side of the chart: the host through which the chart views reach
// the window's timers, messages, value table and readout labels. The window's chart
// handlers are CKinetraDlg members in KinetraDlgChart.cpp.
#pragma once

#include "measure/ChartViews.h"
#include "res/ControlIds.h"

class CKinetraDlg;

namespace kinetra {

// Labels of the cursor readout: xPos, yPos, xDiff, yDiff.
inline constexpr int kReadoutLabelIds[] = {IDC_READOUT_X, IDC_READOUT_Y, IDC_READOUT_X_DIFF,
                                           IDC_READOUT_Y_DIFF};

class CDlgChartHost final : public ChartHost {
public:
    explicit CDlgChartHost(CKinetraDlg& dlg) : m_dlg(dlg) {}
    void sendSpectrumRedraw() override;
    void setTimer(int id, int periodMs) override;
    void killTimer(int id) override;
    void refreshValueTable() override;
    void setReadout(const CursorReadout& texts) override;

private:
    CKinetraDlg& m_dlg;
};

} // namespace kinetra
