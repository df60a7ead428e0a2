// The line of the port box. A device path wider than the box is shown by its
// distinctive end, whole characters only, after an ellipsis
// ("…FT232R_USB_UART_A50285BI-if00-port0"); the box's tip shows the whole path.
// While the operator edits it, the line shows and scrolls the whole text as usual.
#pragma once

#include <QLineEdit>

class CPortPathEdit : public QLineEdit {
public:
    explicit CPortPathEdit(QWidget* parent = nullptr) : QLineEdit(parent) {}

    // The text as the line shows it now: the whole text, or its elided end.
    QString ShownText() const;
    // The pixels the line gives its text.
    int TextRoom() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRect TextRect() const;
};
