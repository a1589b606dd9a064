#pragma once

#include <QJsonArray>
#include <QString>
#include <optional>

namespace vld {

// The windows and controls of the running applications, and pressing a control by its id.
class DesktopAccessibility {
public:
    virtual ~DesktopAccessibility() = default;

    virtual QJsonArray inspect(std::optional<qint32> pid) = 0;
    virtual void press(const QString& controlId) = 0;
    // Asks applications to expose their controls; part of granting "input".
    virtual void enableApplications() = 0;
};

} // namespace vld
