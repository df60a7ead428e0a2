// The main window's side of the sensor search: the Find button beside Open/Close, the
// offer to search after a probe without answer, and Use. Each handler is a few lines;
// what to scan and what a found sensor selects come from scan/ScanTexts.
#include "app/KinetraDlgSubsystems.h"

#include "app/Kinetra.h"
#include "platform/MessageBox.h"
#include "res/ControlIds.h"
#include "scan/FindSensorDlg.h"
#include "scan/ScanStrings.h"
#include "scan/ScanTexts.h"
#include "scan/StoredLineIni.h"

#include <QComboBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>

using namespace kinetra;

namespace {

// Beside Open/Close, under the parity list's caption, in dialog units.
constexpr int kFindX = 162, kFindY = 65, kFindW = 24, kFindH = 12;

QString scanText(ScanText id) {
    return QString::fromUtf8(scanString(id, resourceLanguage()));
}

} // namespace

void CKinetraDlg::CreateFindButton(const DialogUnits& units) {
    m_btnFind = new QPushButton(scanText(ScanText::FindButton), this);
    m_btnFind->setObjectName(QStringLiteral("FindSensor"));
    m_btnFind->setAccessibleName(scanText(ScanText::FindButtonName));
    m_btnFind->setToolTip(scanText(ScanText::FindButtonName));
    m_btnFind->setAutoDefault(false);
    m_btnFind->setGeometry(units.toPixels(kFindX, kFindY, kFindW, kFindH));
    m_controls[IDC_FIND] = m_btnFind; // laid out with the template's controls
    m_spans[IDC_FIND] = CWidthMap::Span{kFindX, kFindX + kFindW};
    connect(m_btnFind, &QPushButton::clicked, this, &CKinetraDlg::OnFind);
}

void CKinetraDlg::PlaceFindButton() {
    if (m_btnFind) m_btnFind->setGeometry(LayoutRect(kFindX, kFindY, kFindW, kFindH));
}

void CKinetraDlg::OnFind() {
    Acquisition& acq = m_subsystems->acquisition;
    if (acq.portOpen) acq.StopAcquisition(); // the scan needs the port to itself
    StoredLine current;
    current.port = m_comboCom->currentText().trimmed().toStdString();
    current.line =
        LineSetting{BaudTable[static_cast<std::size_t>(ValidBaudIndex(m_comboBaud->currentIndex()))],
                    ParityLetter(ValidParityIndex(m_comboParity->currentIndex()))};
    current.protocol = m_subsystems->protocol.protocol.load();
    current.model = m_subsystems->protocol.model.load();
    current.addresses = {m_subsystems->protocol.deviceAddress.load()};
    CFindSensorDlg dlg(this, resourceLanguage(),
                       WindowScanRequest(acq.portList(), current, StoredLineFromIni(m_iniFile), false));
    dlg.StartSearch();
    if (dlg.exec() == QDialog::Accepted && dlg.Chosen()) UseFoundSensor(*dlg.Chosen());
}

// Posted: the probe's timer job has ended before the box opens.
void CKinetraDlg::OfferFind() {
    QTimer::singleShot(0, this, [this] {
        if (MessageBox(this, scanText(ScanText::OfferText), scanText(ScanText::OfferCaption),
                       MB_YESNO | MB_ICONQUESTION) == IDYES)
            OnFind();
    });
}

void CKinetraDlg::UseFoundSensor(const FoundSensor& sensor) {
    const WindowChoice c = ChoiceForWindow(sensor, m_subsystems->protocol.model.load());
    Acquisition& acq = m_subsystems->acquisition;
    if (acq.portOpen) acq.StopAcquisition();
    const QString port = QString::fromStdString(c.port);
    if (m_comboCom->findText(port) < 0) m_comboCom->addItem(port);
    {
        const QSignalBlocker b1(m_comboCom), b2(m_comboBaud), b3(m_comboParity);
        m_comboCom->setCurrentIndex(m_comboCom->findText(port));
        if (c.baudIndex >= 0) m_comboBaud->setCurrentIndex(c.baudIndex);
        if (c.parityIndex >= 0) m_comboParity->setCurrentIndex(c.parityIndex);
    }
    m_comboModel->setCurrentIndex(c.modelIndex);
    OnModelChange(c.modelIndex);
    m_comboProtocol->setCurrentIndex(c.protocolIndex);
    OnProtocolChange(c.protocolIndex);
    m_comboAddr->setEditText(QString::fromStdString(c.address));
    storeAddress(m_iniFile, c.address); // as Connect stores it
    OnOpenClose();
}

void CDlgAcquisitionView::probeUnanswered() {
    m_dlg.OfferFind();
}
