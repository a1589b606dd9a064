#pragma once

#include "platform/Error.h"

namespace vl {

// Why an agent record or context document could not be decoded. The description is the generic
// text a reader shows; `codingPath` names the offending key for logs and tests.
class AgentDecodingError : public Error {
public:
    enum class Kind {
        // A required key is absent.
        keyNotFound,
        // A required key holds null.
        valueNotFound,
        // A value of the wrong JSON type.
        typeMismatch,
        // Not JSON at all, or not an object where one belongs.
        dataCorrupted,
    };

    AgentDecodingError(Kind kind, QString codingPath);

    Kind kind() const { return m_kind; }
    const QString& codingPath() const { return m_codingPath; }

private:
    Kind m_kind;
    QString m_codingPath;
};

} // namespace vl
