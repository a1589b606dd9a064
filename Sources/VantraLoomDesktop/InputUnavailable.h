#pragma once

#include "DesktopAccessibility.h"
#include "DesktopInput.h"

namespace vld {

// Stand-ins until synthetic input and accessibility exist: they report trust truthfully (the XTest
// extension) and refuse every action loudly, holding nothing.
class InputUnavailable : public DesktopInput {
public:
    bool trusted() override;
    void pointer(const QJsonObject&, const DesktopGeometry&) override { refuse(); }
    void key(const QJsonObject&) override { refuse(); }
    void text(const QString&) override { refuse(); }
    void scroll(const QJsonObject&) override { refuse(); }
    void space(const QString&) override { refuse(); }
    void release() override {}

private:
    [[noreturn]] static void refuse();
};

class AccessibilityUnavailable : public DesktopAccessibility {
public:
    QJsonArray inspect(std::optional<qint32>) override { refuse(); }
    void press(const QString&) override { refuse(); }

private:
    [[noreturn]] static void refuse();
};

} // namespace vld
