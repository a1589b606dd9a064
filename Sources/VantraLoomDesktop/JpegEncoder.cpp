#include "JpegEncoder.h"

#include "DesktopFailure.h"

#include <turbojpeg.h>

namespace vld {
namespace {

// One compressor per thread: the frame thread and the main thread encode independently.
struct Compressor {
    tjhandle handle = tjInitCompress();
    ~Compressor() {
        if (handle) {
            tjDestroy(handle);
        }
    }
};

} // namespace

QByteArray jpeg(const std::vector<std::uint8_t>& pixels, int width, int height, int quality) {
    thread_local Compressor compressor;
    if (!compressor.handle) {
        throw DesktopFailure("JPEG encoder unavailable");
    }
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    const int result = tjCompress2(compressor.handle, pixels.data(), width, width * 4, height, TJPF_BGRX,
                                   &buffer, &size, TJSAMP_420, quality, TJFLAG_FASTDCT);
    if (result != 0 || !buffer) {
        tjFree(buffer);
        throw DesktopFailure("JPEG encoding failed");
    }
    QByteArray bytes(reinterpret_cast<const char*>(buffer), static_cast<qsizetype>(size));
    tjFree(buffer);
    return bytes;
}

} // namespace vld

#include "ImageScaler.h"

namespace vld {

QByteArray frameJpeg(const std::vector<std::uint8_t>& pixels, int width, int height, int targetWidth,
                     int targetHeight) {
    if (width == targetWidth && height == targetHeight) {
        return jpeg(pixels, width, height, 70);
    }
    thread_local std::vector<std::uint8_t> scaled;
    scaleDown(pixels, width, height, scaled, targetWidth, targetHeight);
    return jpeg(scaled, targetWidth, targetHeight, 70);
}

} // namespace vld
