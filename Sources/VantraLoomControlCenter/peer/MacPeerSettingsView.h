#pragma once

#include "Shared/profile/ConnectionSettings.h"

#include <QList>
#include <QString>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <optional>

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace vl {

class MacPeerService;

// The "Peer" settings page: this computer's peer identity, the connection to edit, and that
// connection's grant. It keeps no grant of its own: every control reads the service's grant and
// writes a whole new one back through the service, which validates, stores and stops requests.
class MacPeerSettingsView : public QWidget {
    Q_OBJECT
public:
    // Asks the user for folders; empty when they cancel.
    using FolderChooser = std::function<QStringList(QWidget* parent)>;

    MacPeerSettingsView(MacPeerService& service, QList<ConnectionSettings> profiles,
                        QWidget* parent = nullptr);

    void setFolderChooser(FolderChooser chooser) { m_chooseFolders = std::move(chooser); }
    void setProfiles(QList<ConnectionSettings> profiles);

    // The connection being edited.
    std::optional<ConnectionSettings> profile() const;
    void select(const QUuid& profileID);

    // The folder editor's actions.
    void addRoots(const QStringList& paths);
    void removeRoot(const QString& path);
    void makeDefault(const QString& path);
    void chooseRoots();

    QString input() const;
    const std::optional<QString>& editorError() const { return m_editorError; }

    // A non-native directory dialog with several folders selectable.
    static QStringList askForFolders(QWidget* parent);

private:
    void refresh();
    void rebuildHosts();
    void rebuildRoots();
    void setField(const std::function<void(struct MacPeerPermission&)>& change);

    MacPeerService& m_service;
    QList<ConnectionSettings> m_profiles;
    std::optional<QUuid> m_selection;
    FolderChooser m_chooseFolders = askForFolders;
    QString m_editorScope;
    std::optional<QString> m_editorError;

    QLabel* m_deviceID;
    QVBoxLayout* m_hostRows;
    QLabel* m_hostStatus;
    QWidget* m_permissionSection;
    QCheckBox* m_enabled;
    QLabel* m_rootCount;
    QLineEdit* m_input;
    QPushButton* m_add;
    QVBoxLayout* m_rootRows;
    QLabel* m_noRoots;
    QLabel* m_editorErrorLabel;
    QButtonGroup* m_files;
    QCheckBox* m_execute;
    QLabel* m_serviceError;
};

} // namespace vl
