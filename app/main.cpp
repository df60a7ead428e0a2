// Kinetra: the desktop host program of the TX610 vibration sensors. It reads no
// command line; it runs with its bin/ folder as working directory.
#include "app/Kinetra.h"

#include <QApplication>

#ifdef KINETRA_SOAK_PROBE
namespace kinetra {
void InstallSoakProbe();
}
#endif

int main(int, char** argv) {
    int argc = 1; // only the program's name: no option reaches Qt either
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kinetra"));
    // The installed desktop entry (kinetra.desktop): the desktop shows its name and
    // icon for the window.
    QApplication::setDesktopFileName(QStringLiteral("kinetra"));
#ifdef KINETRA_SOAK_PROBE
    kinetra::InstallSoakProbe();
#endif
    CKinetraApp kinetra;
    kinetra.InitInstance();
    return kinetra.ExitInstance();
}
