#pragma once

#include "DesktopAccessibility.h"

#include <QJsonObject>
#include <chrono>
#include <functional>
#include <map>
#include <optional>

typedef struct _AtspiAccessible AtspiAccessible;

namespace vld {

// Windows and controls of the applications on the accessibility bus (AT-SPI2), walked within fixed
// limits, and pressing a control by the id an inspection gave it while it still looks the same.
class AtspiAccessibility : public DesktopAccessibility {
public:
    using Clock = std::function<std::chrono::milliseconds()>;
    static constexpr std::chrono::milliseconds validity{30000};
    static constexpr std::chrono::milliseconds inspectionTime{3000};

    // `trusted`: whether this helper may act on the desktop at all; `frontmost`: the process id of
    // the active window, if any.
    AtspiAccessibility(std::function<bool()> trusted, std::function<std::optional<qint32>()> frontmost,
                       Clock clock = {});
    ~AtspiAccessibility() override;

    QJsonArray inspect(std::optional<qint32> pid) override;
    void press(const QString& controlId) override;
    void enableApplications() override;

private:
    struct Target {
        AtspiAccessible* element = nullptr;
        QString title, role, description;
    };
    void walk(AtspiAccessible* element, int depth, int& budget, QJsonArray& controls);
    bool pastDeadline() const;
    void clearTargets();

    std::function<bool()> trusted;
    std::function<std::optional<qint32>()> frontmost;
    Clock clock;
    std::map<QString, Target> targets;
    std::optional<std::chrono::milliseconds> inspectedAt;
    std::chrono::milliseconds deadline{0};
};

// Asks the desktop's applications to expose their controls (org.a11y.Status.IsEnabled), the way
// assistive tools do on this desktop. False when the accessibility bus cannot be reached.
bool enableAccessibility();

} // namespace vld
