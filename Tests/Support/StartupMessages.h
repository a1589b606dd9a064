#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>

struct _XDisplay;

namespace vltest {

// What a launcher hears of the start-up notifications on the test's X display: the messages
// programs send to the root window to say a launch started or ended ("new: …", "remove: ID=…"),
// each put back together from its 20-byte pieces. Hears what is sent once it exists.
class StartupMessages {
public:
    StartupMessages();
    ~StartupMessages();
    StartupMessages(const StartupMessages&) = delete;
    StartupMessages& operator=(const StartupMessages&) = delete;

    bool isOpen() const { return m_display != nullptr; }
    // Every complete message heard so far, in the order they ended.
    QList<QByteArray> received();

private:
    ::_XDisplay* m_display = nullptr;
    unsigned long m_begin = 0;
    unsigned long m_more = 0;
    QHash<unsigned long, QByteArray> m_partial; // by the window the pieces come from
    QList<QByteArray> m_complete;
};

} // namespace vltest
