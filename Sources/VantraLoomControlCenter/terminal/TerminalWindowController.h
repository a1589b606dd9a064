#pragma once

#include "Shared/profile/ConnectionSettings.h"

#include <QMainWindow>
#include <QRect>

#include <functional>
#include <memory>
#include <optional>

namespace vl {

class TerminalSessionController;

// The standalone window of one terminal session. The window owns its session: closing it closes
// the session, unless the session is being moved elsewhere (`releasing`), and tells the owner
// through onClose either way.
class TerminalWindowController : public QMainWindow {
    Q_OBJECT

public:
    explicit TerminalWindowController(std::unique_ptr<TerminalSessionController> session,
                                      QWidget* parent = nullptr);
    ~TerminalWindowController() override;

    TerminalSessionController* session() const { return m_session.get(); }
    // Hands the session over (with its view) to a new owner; the window is left empty.
    std::unique_ptr<TerminalSessionController> takeSession();

    bool usesConnection(const std::optional<ConnectionSettings>& settings) const;

    // Set by the owner to forget the window.
    std::function<void()> onClose;
    // Set by the owner while it moves the session out of the window.
    bool releasing = false;

    // The title with the subtitle folded in: "<agent> — <connection> · <workspace or id>".
    static QString titleFor(const TerminalSessionController& session);

    // Where a new window of `size` goes on a screen whose free area is `available`: centred when
    // no terminal window is open, else a step below and right of the last one's frame, back at
    // the top left corner where that would leave the screen; never larger than the screen.
    static QRect cascadedFrame(const std::optional<QRect>& previous, QSize size, const QRect& available);
    static constexpr int cascadeStep = 28;

    // The menu's session commands while this window is active.
    // Invokable: the menu sends them along the focus chain by name.
    Q_INVOKABLE void showTerminalForSession();
    Q_INVOKABLE void showChatForSession();
    Q_INVOKABLE void showChangesForSession();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void applySurfaceAppearance();
    void placeOnScreen();

    std::unique_ptr<TerminalSessionController> m_session;
    bool m_closed = false;
};

} // namespace vl
