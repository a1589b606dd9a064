#pragma once

#include "DesktopInput.h"

#include <QPointF>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace vld {

class XConnection;

// Synthetic input through the XTest extension. It keeps the held keys and buttons, so everything it
// pressed can be let go, and the click sequence of its presses.
class X11Input : public DesktopInput {
public:
    using Clock = std::function<std::chrono::milliseconds()>;
    static constexpr std::chrono::milliseconds doubleClickInterval{400};

    // `clock` defaults to the monotonic clock; `settle` is how long remapped keys stay mapped after
    // their events, so that clients read the keymap before it is restored.
    // `display` empty: the one DISPLAY names.
    explicit X11Input(Clock clock = {}, std::chrono::milliseconds settle = std::chrono::milliseconds(50),
                      std::string display = {});
    ~X11Input() override;

    bool trusted() override;
    void pointer(const QJsonObject& request, const DesktopGeometry& geometry) override;
    void key(const QJsonObject& request) override;
    void text(const QString& text) override;
    void scroll(const QJsonObject& request) override;
    void space(const QString& direction) override;
    void release() override;

    // The click state the last press carried (1 to 3), as the click sequence counts it.
    qint64 clickCount() const { return clicks; }

private:
    XConnection* connection();
    void requireTrusted();
    // Posts the release of everything held on the open connection.
    void letGo();
    void mouse(int button, bool down, QPointF point);
    void postButton(int button, bool down);
    void postKey(unsigned keycode, bool down);
    void typeBatch(const std::vector<unsigned>& codePoints, const std::vector<unsigned>& spare,
                   int perKeycode);

    Clock clock;
    std::chrono::milliseconds settle;
    std::string display;
    std::unique_ptr<XConnection> x;
    std::set<int> keys;
    std::set<int> buttons;
    std::map<unsigned, int> holds; // X keycode -> wire keys holding it
    QPointF position;
    std::optional<std::chrono::milliseconds> lastClick;
    QPointF lastClickPoint;
    int lastClickButton = -1;
    qint64 clicks = 0;
    double scrollRemainder[2] = {0, 0};
};

} // namespace vld
