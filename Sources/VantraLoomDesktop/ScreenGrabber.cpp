#include "ScreenGrabber.h"

#include "XConnection.h"

#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>

namespace vld {
namespace {

int shiftOf(unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

std::uint8_t channel(unsigned long pixel, unsigned long mask) {
    if (!mask) {
        return 0;
    }
    const unsigned long value = (pixel & mask) >> shiftOf(mask);
    const unsigned long top = mask >> shiftOf(mask);
    return static_cast<std::uint8_t>(value * 255 / top);
}

} // namespace

struct ScreenGrabber::Shared {
    XImage* image = nullptr;
    XShmSegmentInfo segment{};
    QSize size;
};

// Converts an image of any true-colour layout into the packed 4-byte layout.
static void copyImage(XImage* image, std::vector<std::uint8_t>& pixels) {
    const int width = image->width;
    const int height = image->height;
    pixels.resize(static_cast<std::size_t>(width) * height * 4);
    const bool packed = image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
                        image->red_mask == 0xff0000 && image->green_mask == 0xff00 &&
                        image->blue_mask == 0xff;
    if (packed) {
        for (int y = 0; y < height; ++y) {
            std::memcpy(pixels.data() + static_cast<std::size_t>(y) * width * 4,
                        image->data + static_cast<std::size_t>(y) * image->bytes_per_line,
                        static_cast<std::size_t>(width) * 4);
        }
        return;
    }
    std::uint8_t* out = pixels.data();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x, out += 4) {
            const unsigned long pixel = XGetPixel(image, x, y);
            out[0] = channel(pixel, image->blue_mask);
            out[1] = channel(pixel, image->green_mask);
            out[2] = channel(pixel, image->red_mask);
            out[3] = 0;
        }
    }
}

ScreenGrabber::ScreenGrabber(XConnection& connection)
    : connection(connection), shared(std::make_unique<Shared>()) {
    Display* dpy = connection.display();
    useShared = XShmQueryExtension(dpy);
    int eventBase = 0, errorBase = 0;
    hasCursor = XFixesQueryExtension(dpy, &eventBase, &errorBase);
}

ScreenGrabber::~ScreenGrabber() {
    releaseShared();
}

void ScreenGrabber::releaseShared() {
    if (!shared->image) {
        return;
    }
    if (!connection.lost()) {
        XShmDetach(connection.display(), &shared->segment);
        connection.takeError();
    }
    // The pixels belong to the segment, not to the image.
    shared->image->data = nullptr;
    XDestroyImage(shared->image);
    shmdt(shared->segment.shmaddr);
    shared->image = nullptr;
    shared->segment = {};
    shared->size = {};
}

bool ScreenGrabber::grab(const QRect& rect, std::vector<std::uint8_t>& pixels) {
    if (connection.lost() || rect.isEmpty()) {
        return false;
    }
    bool ok = false;
    if (useShared) {
        ok = grabShared(rect, pixels);
    }
    if (!ok && !connection.lost()) {
        ok = grabPlain(rect, pixels);
    }
    if (ok) {
        drawCursor(rect, pixels);
    }
    return ok && !connection.lost();
}

bool ScreenGrabber::grabShared(const QRect& rect, std::vector<std::uint8_t>& pixels) {
    Display* dpy = connection.display();
    if (shared->size != rect.size()) {
        releaseShared();
        const int screen = DefaultScreen(dpy);
        shared->image = XShmCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen), ZPixmap,
                                        nullptr, &shared->segment, rect.width(), rect.height());
        if (!shared->image) {
            useShared = false;
            return false;
        }
        shared->segment.shmid = shmget(
            IPC_PRIVATE, static_cast<std::size_t>(shared->image->bytes_per_line) * shared->image->height,
            IPC_CREAT | 0600);
        if (shared->segment.shmid < 0) {
            XDestroyImage(shared->image);
            shared->image = nullptr;
            useShared = false;
            return false;
        }
        shared->segment.shmaddr = shared->image->data =
            static_cast<char*>(shmat(shared->segment.shmid, nullptr, 0));
        shared->segment.readOnly = False;
        const bool attached = XShmAttach(dpy, &shared->segment) && connection.takeError() == 0;
        // Marked for removal at once: the segment disappears with the last detach, even after a crash.
        shmctl(shared->segment.shmid, IPC_RMID, nullptr);
        if (!attached || shared->segment.shmaddr == reinterpret_cast<char*>(-1)) {
            // A server on another machine cannot see our memory; plain requests still work.
            if (shared->segment.shmaddr != reinterpret_cast<char*>(-1)) {
                shmdt(shared->segment.shmaddr);
            }
            shared->image->data = nullptr;
            XDestroyImage(shared->image);
            shared->image = nullptr;
            shared->segment = {};
            useShared = false;
            return false;
        }
        shared->size = rect.size();
    }
    if (!XShmGetImage(dpy, connection.root(), shared->image, rect.x(), rect.y(), AllPlanes) ||
        connection.takeError() != 0) {
        return false;
    }
    copyImage(shared->image, pixels);
    return true;
}

bool ScreenGrabber::grabPlain(const QRect& rect, std::vector<std::uint8_t>& pixels) {
    Display* dpy = connection.display();
    XImage* image = XGetImage(dpy, connection.root(), rect.x(), rect.y(), static_cast<unsigned>(rect.width()),
                              static_cast<unsigned>(rect.height()), AllPlanes, ZPixmap);
    const int error = connection.takeError();
    if (!image) {
        return false;
    }
    if (error == 0) {
        copyImage(image, pixels);
    }
    XDestroyImage(image);
    return error == 0;
}

void ScreenGrabber::drawCursor(const QRect& rect, std::vector<std::uint8_t>& pixels) {
    if (!hasCursor) {
        return;
    }
    XFixesCursorImage* cursor = XFixesGetCursorImage(connection.display());
    if (!cursor) {
        return;
    }
    const int left = cursor->x - cursor->xhot - rect.x();
    const int top = cursor->y - cursor->yhot - rect.y();
    for (int cy = 0; cy < cursor->height; ++cy) {
        const int y = top + cy;
        if (y < 0 || y >= rect.height()) {
            continue;
        }
        for (int cx = 0; cx < cursor->width; ++cx) {
            const int x = left + cx;
            if (x < 0 || x >= rect.width()) {
                continue;
            }
            // Premultiplied ARGB in the low 32 bits of each long.
            const unsigned long argb = cursor->pixels[cy * cursor->width + cx];
            const unsigned alpha = (argb >> 24) & 0xff;
            if (!alpha) {
                continue;
            }
            std::uint8_t* out = pixels.data() + (static_cast<std::size_t>(y) * rect.width() + x) * 4;
            const unsigned source[3] = {static_cast<unsigned>(argb & 0xff),
                                        static_cast<unsigned>((argb >> 8) & 0xff),
                                        static_cast<unsigned>((argb >> 16) & 0xff)};
            for (int c = 0; c < 3; ++c) {
                out[c] = static_cast<std::uint8_t>(std::min(255u, source[c] + out[c] * (255 - alpha) / 255));
            }
        }
    }
    XFree(cursor);
}

} // namespace vld
