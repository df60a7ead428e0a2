// The main window's chart handlers: set-up at initialisation, the view button
// (1002), the draw-length slider (1052), the chart toolbar's commands and the
// spectrum redraw message. What they do is CChartViews'; "Generate picture" is the
// chart snapshot's (record/ChartSnapshot).
#include "measure/KinetraDlgChart.h"

#include "BmpButton/BmpButton.h"
#include "app/Kinetra.h"
#include "app/KinetraDlg.h"
#include "app/ToolbarDlg.h"
#include "measure/ValueTable.h"
#include "platform/MessageBox.h"
#include "platform/chart/ChartCtrl.h"
#include "record/ChartSnapshot.h"
#include "serial/Acquisition.h"

#include <QDateTime>
#include <QLabel>
#include <QSlider>

#include <algorithm>
#include <array>

using namespace kinetra;

namespace kinetra {

// Sends WM_SPECTRUM_REDRAW to the window, so the redraw runs through the window's message handling
// rather than from inside the chart views.
void CDlgChartHost::sendSpectrumRedraw() {
    m_dlg.SendMessage(WM_SPECTRUM_REDRAW, 0, 0);
}

void CDlgChartHost::setTimer(int id, int periodMs) {
    m_dlg.SetTimer(id, periodMs);
}

void CDlgChartHost::killTimer(int id) {
    m_dlg.KillTimer(id);
}

void CDlgChartHost::refreshValueTable() {
    // The value table is refreshed from the window's measurement state, using the current value
    // loaded from the protocol's model.
    m_dlg.ValueTable().Refresh(m_dlg.Measurement(), m_dlg.Protocol().model.load());
}

// Each text is set on its label; if all four are narrower than their labels, the layout stays as
// it is.
void CDlgChartHost::setReadout(const CursorReadout& texts) {
    const QString* values[] = {&texts.xPos, &texts.yPos, &texts.xDiff, &texts.yDiff};
    std::array<QLabel*, std::size(kReadoutLabelIds)> labels{};
    bool fits = true;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        labels[i] = qobject_cast<QLabel*>(m_dlg.GetDlgItem(kReadoutLabelIds[i]));
        // A missing label ends the call at once: the labels before it keep their new text, and
        // nothing is laid out again.
        if (labels[i] == nullptr) return;
        labels[i]->setText(*values[i]);
        fits = fits && labels[i]->fontMetrics().horizontalAdvance(*values[i]) < labels[i]->width();
    }
    if (fits) return;
    // A long reading ("xPos:245.117HZ") would be cut: the four labels are set side by
    // side from the first one's left edge, each as wide as its text.
    int x = labels[0]->x();
    for (QLabel* label : labels) {
        const QFontMetrics fm = label->fontMetrics();
        // A label never shrinks below its current width and gets 2 pixels beyond its text.
        const int width = std::max(label->width(), fm.horizontalAdvance(label->text()) + 2);
        label->setGeometry(x, label->y(), width, label->height());
        // Labels are spaced one average character apart; for example, x = 10, width 80 and a
        // character width of 6 put the next label at 96.
        x += width + fm.averageCharWidth();
    }
}

} // namespace kinetra

// The host must exist before the views, which keep a reference to it. The frozen copy starts equal
// to the live history. The slider's current position is applied directly before the signal is
// connected.
void CKinetraDlg::SetupChart() {
    m_chartHost = std::make_unique<CDlgChartHost>(*this);
    m_chartViews =
        std::make_unique<CChartViews>(*m_chart, Measurement(), Spectrum(), *m_chartHost, m_curveColor);
    m_chartViews->Setup(static_cast<AccelUnit>(m_nUnit));
    freezeHistory(Measurement());
    m_chartViews->OnDrawLength(m_sliderDrawLength->value());
    connect(m_sliderDrawLength, &QSlider::valueChanged, this, &CKinetraDlg::OnDrawLength);
    if (m_btnChartView != nullptr) {
        // The button asks for the current view each time it needs it, so it always shows the one
        // the chart views hold.
        m_btnChartView->SetChartViewSource([this] { return static_cast<int>(m_chartViews->View()); });
        connect(m_btnChartView, &CBmpButton::halfClicked, this, &CKinetraDlg::OnChartViewButton);
    }
}

void CKinetraDlg::OnChartViewButton(int half) {
    m_chartViews->OnViewSwitch(half);
    // Repaints the button so it shows the view the switch has just chosen.
    if (m_btnChartView != nullptr) m_btnChartView->update();
}

void CKinetraDlg::OnDrawLength(int sliderPos) {
    m_chartViews->OnDrawLength(sliderPos);
}

void CKinetraDlg::OnToolbarCommand(int id) {
    if (id == CmdSavePicture)
        OnSavePicture();
    else
        m_chartViews->OnToolbarCommand(id);
    // Every command, including saving a picture, refreshes the toolbar's accessible names
    // afterwards.
    if (m_toolbarDlg) m_toolbarDlg->UpdateAccessibleNames();
}

void CKinetraDlg::OnSavePicture() {
    const SnapshotResult r =
        saveChartSnapshot(*m_chart, QString::fromLatin1(kPictureFolder), QString::fromStdString(g_strModel),
                          QDateTime::currentDateTime());
    // On failure, an error box shows the text for the current language together with the path that
    // could not be written.
    if (!r.saved) MessageBox(this, pictureFailedText(g_nLanguage, r.path), QString(), MB_OK | MB_ICONERROR);
}

LRESULT CKinetraDlg::OnSpectrumRedraw() {
    // The message may arrive before SetupChart has created the views; in that case it does
    // nothing.
    if (m_chartViews) m_chartViews->RedrawSpectrum();
    return 0;
}
