#pragma once

#include "platform/Error.h"

#include <QJsonObject>
#include <QJsonValue>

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

    // The value under `key`; throws keyNotFound when the key is absent and valueNotFound when it
    // holds null.
    static QJsonValue required(const QJsonObject& object, const QString& key);

    Kind kind() const { return m_kind; }
    const QString& codingPath() const { return m_codingPath; }

private:
    Kind m_kind;
    QString m_codingPath;
};

} // namespace vl
