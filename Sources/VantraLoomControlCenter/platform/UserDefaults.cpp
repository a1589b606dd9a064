#include "platform/UserDefaults.h"

#include "platform/Paths.h"

#include <QSettings>

namespace vl {

UserDefaults& UserDefaults::standard() {
    static UserDefaults* instance = new UserDefaults(defaultFilePath()); // lives until the process ends
    return *instance;
}

QString UserDefaults::defaultFilePath() {
    return Paths::configDirectory() + QStringLiteral("/VantraLoom/VantraLoom.ini");
}

UserDefaults::UserDefaults(const QString& filePath, QObject* parent)
    : QObject(parent), m_settings(std::make_unique<QSettings>(filePath, QSettings::IniFormat)) {}

UserDefaults::~UserDefaults() = default;

QString UserDefaults::filePath() const {
    std::lock_guard lock(m_mutex);
    return m_settings->fileName();
}

bool UserDefaults::contains(const QString& key) const {
    std::lock_guard lock(m_mutex);
    return m_settings->contains(key);
}

QVariant UserDefaults::value(const QString& key) const {
    std::lock_guard lock(m_mutex);
    return m_settings->value(key);
}

bool UserDefaults::boolValue(const QString& key, bool fallback) const {
    const QVariant stored = value(key);
    // INI files hold text: "true" and "false" (and 1 and 0) read back as booleans.
    const QString text = stored.toString().trimmed().toLower();
    if (text == QLatin1String("true") || text == QLatin1String("1")) {
        return true;
    }
    if (text == QLatin1String("false") || text == QLatin1String("0")) {
        return false;
    }
    return fallback;
}

QString UserDefaults::stringValue(const QString& key, const QString& fallback) const {
    const QVariant stored = value(key);
    return stored.isValid() && stored.canConvert<QString>() ? stored.toString() : fallback;
}

qint64 UserDefaults::integerValue(const QString& key, qint64 fallback) const {
    bool ok = false;
    const qint64 number = value(key).toString().toLongLong(&ok);
    return ok ? number : fallback;
}

void UserDefaults::setValue(const QString& key, const QVariant& value) {
    {
        std::lock_guard lock(m_mutex);
        m_settings->setValue(key, value);
    }
    emit changed(key);
}

void UserDefaults::remove(const QString& key) {
    {
        std::lock_guard lock(m_mutex);
        m_settings->remove(key);
    }
    emit changed(key);
}

void UserDefaults::sync() {
    std::lock_guard lock(m_mutex);
    m_settings->sync();
}

} // namespace vl
