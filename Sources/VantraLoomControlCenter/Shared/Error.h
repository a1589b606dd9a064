#pragma once

#include <QByteArray>
#include <QString>
#include <exception>

namespace vl {

// Base of every error the application throws. The description is the text a caller shows or
// forwards unchanged; what() gives the same text in UTF-8 for generic handlers.
class Error : public std::exception {
public:
    explicit Error(QString description);

    const QString& description() const noexcept { return m_description; }
    const char* what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_description;
    QByteArray m_utf8;
};

} // namespace vl
