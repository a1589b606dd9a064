#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

#include <memory>
#include <mutex>

class QSettings;

namespace vl {

// The application's user defaults: one INI file of keyed values ("activeMacConnection",
// "session.windowMode", ...). Keys are used exactly as given; a key holding "/" would become an
// INI group, so keys never contain one. Safe to use from any thread; `changed` is emitted on the
// thread that made the change.
class UserDefaults : public QObject {
    Q_OBJECT
public:
    // The shared defaults in defaultFilePath(), created on first use.
    static UserDefaults& standard();
    // $XDG_CONFIG_HOME/VantraLoom/VantraLoom.ini
    static QString defaultFilePath();

    // Defaults kept in `filePath` (tests use a temporary folder).
    explicit UserDefaults(const QString& filePath, QObject* parent = nullptr);
    ~UserDefaults() override;

    QString filePath() const;

    bool contains(const QString& key) const;
    QVariant value(const QString& key) const;
    // The stored value when it reads as the asked type, else `fallback`.
    bool boolValue(const QString& key, bool fallback = false) const;
    QString stringValue(const QString& key, const QString& fallback = {}) const;
    qint64 integerValue(const QString& key, qint64 fallback = 0) const;

    void setValue(const QString& key, const QVariant& value);
    void remove(const QString& key);

    // Writes pending changes to the file now (they are also written when the object goes).
    void sync();

signals:
    void changed(const QString& key);

private:
    mutable std::mutex m_mutex;
    std::unique_ptr<QSettings> m_settings;
};

} // namespace vl
