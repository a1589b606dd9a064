#pragma once

#include <QString>
#include <exception>

namespace vl {

// Base of every error the application throws. The description is the text a caller may show to
// the user, so subclasses return exactly the wording their feature defines. Errors are thrown and
// caught within one call chain; across the event loop they travel as values (see PlatformError).
class Error : public std::exception {
public:
    virtual QString description() const = 0;

    // The description in UTF-8, for diagnostics of uncaught errors. The buffer belongs to the calling
    // thread and stays valid until that thread's next call of what() on any vl::Error.
    const char* what() const noexcept override;
};

} // namespace vl
