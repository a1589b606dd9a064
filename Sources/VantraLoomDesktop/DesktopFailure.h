#pragma once

#include <QByteArray>
#include <QString>
#include <exception>

namespace vld {

// The helper's own error: its description is the exact text the controller receives.
class DesktopFailure : public std::exception {
public:
    explicit DesktopFailure(QString description)
        : description(std::move(description)), utf8(this->description.toUtf8()) {}

    const char* what() const noexcept override { return utf8.constData(); }

    QString description;

private:
    QByteArray utf8;
};

// Thrown where a stop cut a request's wait short: the request ends without a reply, as every request
// does once the helper is closed, and the shutdown follows.
struct DesktopStopped {};

} // namespace vld
