#pragma once

#include <QDialog>
#include <QString>

class QPushButton;

namespace vl {

// Shows one connection code: its QR code, a warning, a copy button and "完成" (the default button,
// so Return closes the sheet). The code is a secret: it goes on the clipboard only on request,
// marked for clipboard managers not to keep, and never into a title or a log.
class CLIPairingSheet : public QDialog {
    Q_OBJECT
public:
    CLIPairingSheet(QString code, const QString& title, const QString& detail, QWidget* parent = nullptr);

    bool copied() const { return m_copied; }
    QPushButton* copyButton() const { return m_copy; }
    QPushButton* doneButton() const { return m_done; }

    static constexpr int qrSize = 240;

private:
    void copy();

    QString m_code;
    bool m_copied = false;
    QPushButton* m_copy;
    QPushButton* m_done;
};

} // namespace vl
