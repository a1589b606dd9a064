#include "platform/Error.h"

#include <string>

namespace vl {

const char* Error::what() const noexcept {
    thread_local std::string buffer;
    try {
        buffer = description().toStdString();
    } catch (...) {
        buffer = "vl::Error";
    }
    return buffer.c_str();
}

} // namespace vl
