#pragma once

#include <QJsonObject>
#include <QString>

namespace vld {

struct DesktopGeometry;

// Synthetic pointer, keyboard, text, scroll and desktop-switching input on the display.
class DesktopInput {
public:
    virtual ~DesktopInput() = default;

    // Whether input can be posted at all; "status" and "press" report the same answer.
    virtual bool trusted() = 0;
    virtual void pointer(const QJsonObject& request, const DesktopGeometry& geometry) = 0;
    virtual void key(const QJsonObject& request) = 0;
    virtual void text(const QString& text) = 0;
    virtual void scroll(const QJsonObject& request) = 0;
    virtual void space(const QString& direction) = 0;
    // Lets go of every key and button this helper holds. Never fails.
    virtual void release() = 0;
    // The helper is ending: lets go of everything and gives back whatever the input took from the
    // display. Never fails.
    virtual void shutdown() { release(); }
};

} // namespace vld
