#pragma once

#include "DesktopInput.h"

#include <QPointF>
#include <QTimer>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class QSocketNotifier;

namespace vld {

class XConnection;

// Synthetic input through the XTest extension. It keeps the held keys and buttons, so everything it
// pressed can be let go, and the click sequence of its presses.
class X11Input : public DesktopInput {
public:
    using Clock = std::function<std::chrono::milliseconds()>;
    static constexpr std::chrono::milliseconds doubleClickInterval{400};
    // How long "release" waits for the focused program to answer a ping before the keys it lent go
    // back all the same.
    static constexpr std::chrono::milliseconds answerWait{2000};
    // How long a lent key waits for the focused program's answer before it takes another symbol, or
    // goes back after a text, all the same. A busy program answers late, not never: it is still to
    // look the key up.
    static constexpr std::chrono::milliseconds lateAnswerWait{60000};

    // `clock` defaults to the monotonic clock. `settle` is how long a spare key keeps a symbol lent to
    // it for a text after it was typed where the focused program does not answer pings, so that a
    // program reading its events a little late still finds the symbol there. `display` empty: the
    // one DISPLAY names.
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

    // A spare key (one the keymap leaves without symbols) carrying a symbol of a text.
    struct LentKey {
        unsigned keycode;
        unsigned long keysym;
        std::chrono::milliseconds typed;
        quint64 typing = 0; // the count of lent-key presses when it was last typed
    };
    // The key carrying `keysym`: one that already does, else a free one, else the one typed longest
    // ago once the program reading it has looked it up.
    LentKey& lend(unsigned long keysym, std::vector<unsigned>& free, int perKeycode);
    // Gives the lent keys their empty symbols back; `afterRead`: once the focused program has read
    // what they typed, or where it cannot say so, once each has kept its symbol for the settle.
    void giveBack(bool afterRead);
    // Pings the program with the keyboard focus (_NET_WM_PING). It answers in turn with its other
    // events, so its answer means it has read every key typed before. The ping's id, or 0 where the
    // focus is on no window that takes pings.
    long pingFocus();
    // Whether the answer to ping `id` has come, waiting for it at most `wait`.
    bool answered(long id, std::chrono::milliseconds wait);
    void waitUntil(std::chrono::milliseconds time);

    Clock clock;
    std::chrono::milliseconds settle;
    std::string display;
    std::unique_ptr<XConnection> x;
    std::set<int> keys;
    std::set<int> buttons;
    std::map<unsigned, int> holds; // X keycode -> wire keys holding it
    std::vector<LentKey> lent;
    quint64 lentTypings = 0;
    quint64 lentTypingsRead = 0; // lent-key presses the focused program is known to have read
    bool askFocus = true;        // during a text: the focused program answered the last ping
    std::unique_ptr<XConnection> pongs;
    std::unique_ptr<QSocketNotifier> pongArrival;
    long pings = 0;
    long pingBeforeGiveBack = 0; // the last text's ping, whose answer lets its keys go back
    QTimer giveBackTimer;
    QPointF position;
    std::optional<std::chrono::milliseconds> lastClick;
    QPointF lastClickPoint;
    int lastClickButton = -1;
    qint64 clicks = 0;
    double scrollRemainder[2] = {0, 0};
};

} // namespace vld
