#pragma once

#include <QString>
#include <exception>

namespace vl {

// Base of every error the application throws. The description is the text a caller may show to
// the user, so subclasses return exactly the wording their feature defines: either fixed when the
// error is made (the constructor with a text) or worded by the subclass (overriding description()).
// Errors are thrown and caught within one call chain; across the event loop they travel as values
// (see PlatformError).
class Error : public std::exception {
public:
    Error() = default;
    explicit Error(QString description) : m_description(std::move(description)) {}

    // The text given at construction unless a subclass words its own.
    virtual QString description() const { return m_description; }

    // The description in UTF-8, for diagnostics of uncaught errors. The buffer belongs to the calling
    // thread and stays valid until that thread's next call of what() on any vl::Error.
    const char* what() const noexcept override;

private:
    QString m_description;
};

} // namespace vl
