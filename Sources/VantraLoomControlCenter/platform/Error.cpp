#include "platform/Error.h"

#include <string>

namespace vl {

Error::Error(QString description) : m_description(std::move(description)), m_utf8(m_description.toUtf8()) {}

const char* Error::what() const noexcept {
    if (!m_utf8.isEmpty()) {
        return m_utf8.constData();
    }
    thread_local std::string buffer;
    try {
        buffer = description().toStdString();
    } catch (...) {
        buffer = "vl::Error";
    }
    return buffer.c_str();
}

QString Error::describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        return error.description();
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
    }
    return QStringLiteral("The operation couldn\u2019t be completed.");
}

} // namespace vl
