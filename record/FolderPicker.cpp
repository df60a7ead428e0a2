#include "record/FolderPicker.h"

#include <QFileDialog>

namespace kinetra {
namespace {
FolderPickerStub* g_stub = nullptr;
}

QString PickFolder(const QString& title) {
    if (g_stub != nullptr) return g_stub->pick(title);
    // File-system folders only; the picker's own dialog, owned by no window.
    return QFileDialog::getExistingDirectory(nullptr, title, QString(), QFileDialog::ShowDirsOnly);
}

FolderPickerStub::FolderPickerStub(QString answer) : m_answer(std::move(answer)) {
    g_stub = this;
}

FolderPickerStub::~FolderPickerStub() {
    if (g_stub == this) g_stub = nullptr;
}

QString FolderPickerStub::pick(const QString& title) {
    m_titles.push_back(title);
    return m_answer;
}

} // namespace kinetra
