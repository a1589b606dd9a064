#pragma once

#include "lan/MacLANServices.h"

#include <QPointer>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace vl {

class ControlCenterModel;
class DisclosureGroup;
class UserDefaults;

// The "内网服务" settings page: sharing this computer's sessions (through its own relay or
// another computer's), running a relay for other computers, their status, connection details and
// live topology, and whether the saved services resume when the application starts. It starts
// and stops services only through MacLANServices and holds no child or connection itself.
class LANSettingsView : public QWidget {
    Q_OBJECT
public:
    // `model` may be null (connecting to a Host from the page then reports an error);
    // `defaults` null means UserDefaults::standard().
    LANSettingsView(MacLANServices& services, ControlCenterModel* model, QWidget* parent = nullptr,
                    UserDefaults* defaults = nullptr);

    static inline const QString startWithAppKey = QStringLiteral("lan.startWithApp");

    // What the fields read as, and the texts that keep a switch from starting a service.
    LANEndpointConfiguration relayInput() const;
    LANEndpointConfiguration sharingInput() const;
    std::optional<QString> relayValidation() const;
    std::optional<QString> sharingValidation() const;

    // Reads the first decimal integer form ("+7400", "-1"), else 0.
    static int portValue(const QString& text);

    // Whether the relay's listen settings and the remote relay's settings are unfolded.
    bool showRelayConfiguration() const;
    bool showSharingConfiguration() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct Details {
        DisclosureGroup* box;
        QLabel* address;
    };
    void load();
    void refreshAddresses();
    void refresh();
    void connectHost(const QString& hostID, MacLANService& worker);
    Details details(MacLANService& service, const QString& title);
    void fillDetails(const Details& details, const MacLANService& service);
    void rebuildTopology();

    MacLANServices& m_services;
    QPointer<ControlCenterModel> m_model;
    UserDefaults& m_defaults;
    QList<LANAddress> m_addresses;
    bool m_loaded = false;
    MacLANService::Phase m_relayPhase;
    MacLANService::Phase m_sharingPhase;
    std::optional<QString> m_error;
    QString m_topologyKey;

    QCheckBox* m_sharingSwitch;
    QComboBox* m_route;
    DisclosureGroup* m_sharingConfiguration;
    QLineEdit* m_remoteAddress;
    QLineEdit* m_remotePort;
    QLineEdit* m_remotePassword;
    QLabel* m_localRouteCaption;
    QLabel* m_sharingStatus;
    QLabel* m_sharingValidation;
    Details m_sharingDetails;

    QCheckBox* m_relaySwitch;
    DisclosureGroup* m_relayConfiguration;
    QComboBox* m_localAddress;
    QLineEdit* m_localPort;
    QLineEdit* m_localPassword;
    QPushButton* m_refresh;
    QLabel* m_inUseCaption;
    QLabel* m_relayStatus;
    QLabel* m_relayValidation;
    Details m_relayDetails;

    QLabel* m_servicesMessage;
    QLabel* m_errorLine;
    QWidget* m_topologySection;
    QVBoxLayout* m_topologyLayout;
    QCheckBox* m_startWithApp;
};

} // namespace vl
