#pragma once

#include <QRect>
#include <cstdint>
#include <memory>
#include <vector>

namespace vld {

class XConnection;

// Copies a rectangle of the root window into memory with the cursor drawn in. Shared memory
// (MIT-SHM) when the server offers it, a plain image request otherwise.
class ScreenGrabber {
public:
    explicit ScreenGrabber(XConnection& connection);
    ~ScreenGrabber();
    ScreenGrabber(const ScreenGrabber&) = delete;
    ScreenGrabber& operator=(const ScreenGrabber&) = delete;

    // Fills `pixels` with rect.width() x rect.height() pixels of 4 bytes (blue, green, red, unused),
    // rows packed. False when the server refused or the connection is lost.
    bool grab(const QRect& rect, std::vector<std::uint8_t>& pixels);

private:
    bool grabShared(const QRect& rect, std::vector<std::uint8_t>& pixels);
    bool grabPlain(const QRect& rect, std::vector<std::uint8_t>& pixels);
    void releaseShared();
    void drawCursor(const QRect& rect, std::vector<std::uint8_t>& pixels);

    XConnection& connection;
    bool useShared = false;
    bool hasCursor = false;
    struct Shared;
    std::unique_ptr<Shared> shared;
};

} // namespace vld
