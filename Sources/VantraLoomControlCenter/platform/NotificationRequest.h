#pragma once

#include <QString>
#include <QVariantMap>

namespace vl {

// One notification to show: what the desktop shows, whether it sounds, and the user info that
// comes back when it is clicked. The identifier names the notification: a request with the
// identifier of one still shown replaces it.
struct NotificationRequest {
    QString identifier;
    QString title;
    QString subtitle;
    QString body;
    // The desktop's default notification sound, or none.
    bool sound = false;
    QVariantMap userInfo;
    // The group the notification belongs to; kept, though the desktop does not group.
    QString threadIdentifier;

    bool operator==(const NotificationRequest&) const = default;
};

} // namespace vl
