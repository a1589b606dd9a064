#pragma once

#include <QByteArray>
#include <QString>
#include <exception>

namespace vl {

// Base of every error the application throws. The description is the text a caller shows or
// forwards unchanged, so each error returns exactly the wording its feature defines: either the
// text given at construction or one a subclass computes. Errors are thrown and caught within one
// call chain; across the event loop they travel as values.
class Error : public std::exception {
public:
    Error() = default;
    explicit Error(QString description);

    virtual QString description() const { return m_description; }

    // The text a caught failure shows: an Error's description, any other exception's what(), and
    // for anything else the generic "The operation couldn't be completed.".
    static QString describe(const std::exception_ptr& failure);

    // The description in UTF-8, for generic handlers of uncaught errors. For a computed
    // description the buffer belongs to the calling thread until its next what() on any vl::Error.
    const char* what() const noexcept override;

private:
    QString m_description;
    QByteArray m_utf8;
};

} // namespace vl
