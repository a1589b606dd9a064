#include "SettingsFixture.h"

#include "Shared/profile/LANConnection.h"
#include "Shared/profile/PairingCode.h"
#include "Support/TestRelayServer.h"
#include "platform/Error.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QToolButton>

using vl::ConnectionMode;
using vl::ConnectionSettings;
using vl::ConnectionsPage;
using namespace settingstest;

namespace {

struct Fields {
    QString address;
    QString port;
    bool tls;
    QString fingerprint;
    QString secret;
};

struct Expected {
    QString url; // empty: the candidate fails
    QString fingerprint;
    QString error;
};

struct EditorFixture : SettingsFixture {
    std::unique_ptr<ConnectionsPage> page;

    EditorFixture() {
        start();
        page = std::make_unique<ConnectionsPage>(*model, pageOptions());
        page->resize(700, 560);
    }

    void type(const Fields& f) {
        page->relayField()->setText(f.address);
        page->portField()->setText(f.port);
        page->tlsSwitch()->setChecked(f.tls);
        page->fingerprintField()->setText(f.fingerprint);
        page->secretField()->setText(f.secret);
    }

    std::variant<ConnectionSettings, QString> candidate() {
        try {
            return page->makeCandidate();
        } catch (const vl::Error& error) {
            return error.description();
        }
    }

    ConnectionSettings saved(const QString& url, const QString& secret = "pw",
                             std::optional<ConnectionMode> mode = ConnectionMode::direct) {
        return model->saveProfile(ConnectionSettings(QUuid::createUuid(), url, "", secret, "", "", mode),
                                  false);
    }

    QPushButton* row(const QUuid& id) {
        for (QPushButton* button : page->profileRows()) {
            if (button->property("profileID").toUuid() == id)
                return button;
        }
        return nullptr;
    }
};

QString graphemes(int count) {
    // "é" as e and a combining accent: two code units, one character.
    QString text;
    for (int i = 0; i < count; ++i)
        text += QStringLiteral("e\u0301");
    return text;
}

QString closedPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    const QString port = QString::number(probe.serverPort());
    probe.close();
    return port;
}

// A relay with the password "pw" that names one Host, "studio" (h-1), and lists no sessions.
void serveOneHost(vltest::TestRelayServer& relay) {
    relay.setSecret("pw");
    relay.on("hello", [](vltest::TestRelayConnection& connection, const vl::MessagePackValue::Map&) {
        connection.sendControl({{"t", vltest::TestRelayServer::str("host_list_result")},
                                {"selectedHostId", vltest::TestRelayServer::str("h-1")},
                                {"hosts", vl::MessagePackValue::fromArray({vl::MessagePackValue::fromMap(
                                              {{"hostId", vltest::TestRelayServer::str("h-1")},
                                               {"name", vltest::TestRelayServer::str("studio")}})})}});
    });
    relay.answer("session_list", {{"t", vltest::TestRelayServer::str("session_list_result")}});
}

} // namespace

TEST(ConnectionEditor, CandidatesOfTheDirectRoute) {
    EditorFixture f;
    QStringList pairs;
    for (int i = 0; i < 32; ++i)
        pairs << QStringLiteral("AB");
    const QString fp = pairs.join(":");
    const QString normalisedFP = QString("ab").repeated(32);
    const struct {
        const char* name;
        Fields fields;
        Expected expected;
    } cases[] = {
        {"ws drops the fingerprint",
         {"192.168.1.20", "7400", false, fp, "pw"},
         {"ws://192.168.1.20:7400", "", ""}},
        {"wss keeps it normalised",
         {"192.168.1.20", "7400", true, fp, "pw"},
         {"wss://192.168.1.20:7400", normalisedFP, ""}},
        {"address trimmed, password not",
         {"  192.168.1.20 ", "7400", false, "", " pw "},
         {"ws://192.168.1.20:7400", "", ""}},
        {"empty password",
         {"192.168.1.20", "7400", false, "", ""},
         {"", "", ConnectionsPage::passwordLengthText}},
        {"256 characters",
         {"192.168.1.20", "7400", false, "", graphemes(256)},
         {"ws://192.168.1.20:7400", "", ""}},
        {"257 characters",
         {"192.168.1.20", "7400", false, "", graphemes(257)},
         {"", "", ConnectionsPage::passwordLengthText}},
        {"port out of range",
         {"192.168.1.20", "80", false, "", "pw"},
         {"", "", vl::LANConnection::inputError().description()}},
        {"not an address",
         {"studio.local", "7400", false, "", "pw"},
         {"", "", vl::LANConnection::inputError().description()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.page->reset();
        f.type(c.fields);
        const auto result = f.candidate();
        if (c.expected.url.isEmpty()) {
            ASSERT_TRUE(std::holds_alternative<QString>(result));
            EXPECT_EQ(std::get<QString>(result), c.expected.error);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<ConnectionSettings>(result))
            << std::get<QString>(result).toStdString();
        const ConnectionSettings& candidate = std::get<ConnectionSettings>(result);
        EXPECT_EQ(candidate.relayURL, c.expected.url);
        EXPECT_EQ(candidate.tlsFingerprint, c.expected.fingerprint);
        EXPECT_EQ(candidate.mode, ConnectionMode::direct);
        EXPECT_EQ(candidate.secret, c.fields.secret);
    }

    // The relay route: trimmed URL, the password unchecked here, the validation's own text.
    f.page->reset();
    f.page->switchMode(false);
    f.page->relayField()->setText(" wss://relay.example.com/r/x \n");
    f.page->secretField()->setText("");
    auto relay = f.candidate();
    ASSERT_TRUE(std::holds_alternative<ConnectionSettings>(relay)) << std::get<QString>(relay).toStdString();
    EXPECT_EQ(std::get<ConnectionSettings>(relay).relayURL, "wss://relay.example.com/r/x");
    EXPECT_EQ(std::get<ConnectionSettings>(relay).mode, ConnectionMode::relay);
    f.page->relayField()->setText("http://relay.example.com");
    relay = f.candidate();
    ASSERT_TRUE(std::holds_alternative<QString>(relay));
    EXPECT_EQ(std::get<QString>(relay), "Relay URL must start with ws:// or wss://");
}

TEST(ConnectionEditor, LoadingSwitchingAndTheSchemesOwnPort) {
    EditorFixture f;
    const ConnectionSettings tls = f.saved("wss://10.0.0.5:8443", "pw", std::nullopt);
    f.page->edit(tls);
    EXPECT_TRUE(f.page->direct());
    EXPECT_EQ(f.page->relayField()->text(), "10.0.0.5");
    EXPECT_EQ(f.page->portField()->text(), "8443");
    EXPECT_TRUE(f.page->useTLS());
    EXPECT_TRUE(f.page->tlsSwitch()->isChecked());
    EXPECT_EQ(f.page->editorHeader(), "编辑连接");

    // No port in the URL is the scheme's port: a save keeps pointing at that server or fails,
    // it never moves the profile to 7400.
    const ConnectionSettings plain = f.saved("ws://10.0.0.5");
    f.page->edit(plain);
    EXPECT_EQ(f.page->portField()->text(), "80");
    EXPECT_FALSE(f.page->useTLS());
    f.page->saveOnly();
    EXPECT_TRUE(f.page->connectionFailed());
    EXPECT_EQ(f.page->connectionResult(), vl::LANConnection::inputError().description());
    EXPECT_EQ(f.model->profiles().last().relayURL, "ws://10.0.0.5");

    // Split and join.
    f.page->reset();
    f.page->switchMode(false);
    f.page->relayField()->setText("ws://192.168.1.20:9000");
    f.page->switchMode(true);
    EXPECT_EQ(f.page->relayField()->text(), "192.168.1.20");
    EXPECT_EQ(f.page->portField()->text(), "9000");
    EXPECT_FALSE(f.page->useTLS());
    EXPECT_TRUE(f.page->portField()->isVisibleTo(f.page.get()));
    f.page->switchMode(false);
    EXPECT_EQ(f.page->relayField()->text(), "ws://192.168.1.20:9000");
    EXPECT_FALSE(f.page->portField()->isVisibleTo(f.page.get()));
    EXPECT_TRUE(f.page->fingerprintField()->isVisibleTo(f.page.get()));
    f.page->switchMode(true);
    f.page->portField()->setText("80");
    f.page->switchMode(false);
    EXPECT_EQ(f.page->relayField()->text(), "192.168.1.20");

    // The remembered fingerprint shows only with TLS on; forgetting it clears the failure.
    f.page->switchMode(true);
    f.page->advancedToggle()->setChecked(true);
    EXPECT_FALSE(f.page->rememberedFingerprintField()->isVisibleTo(f.page.get()));
    f.page->tlsSwitch()->setChecked(true);
    EXPECT_TRUE(f.page->rememberedFingerprintField()->isVisibleTo(f.page.get()));
    f.page->rememberedFingerprintField()->setText("ab");
    f.page->reidentifyButton()->click();
    EXPECT_EQ(f.page->rememberedFingerprintField()->text(), "");
    EXPECT_EQ(f.page->connectionResult(), "下次测试或连接时重新识别证书。");
    EXPECT_FALSE(f.page->connectionFailed());
}

TEST(ConnectionEditor, TestsAgainstARelay) {
    EditorFixture f;
    vltest::TestRelayServer relay;
    ASSERT_TRUE(relay.isListening());
    serveOneHost(relay);
    const QUrl url(relay.url());

    // A successful test fills in the Host that answered and saves nothing.
    f.page->reset();
    f.page->relayField()->setText(url.host());
    f.page->portField()->setText(QString::number(url.port()));
    f.page->secretField()->setText("pw");
    f.page->testButton()->click();
    EXPECT_TRUE(f.page->checking());
    EXPECT_FALSE(f.page->form()->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.page->checking(); }, deadline));
    EXPECT_FALSE(f.page->connectionFailed()) << f.page->connectionResult().value_or("").toStdString();
    EXPECT_EQ(f.page->connectionResult(), "连接成功：密码验证通过，studio 已响应。");
    EXPECT_EQ(f.page->hostField()->text(), "h-1");
    EXPECT_TRUE(f.model->profiles().isEmpty());
    EXPECT_TRUE(f.page->form()->isEnabled());

    // A test made stale by loading another profile changes nothing, and nothing stays busy.
    const ConnectionSettings other = f.saved("ws://10.0.0.9:7400");
    f.page->reset();
    f.page->relayField()->setText(url.host());
    f.page->portField()->setText(QString::number(url.port()));
    f.page->secretField()->setText("pw");
    f.page->testButton()->click();
    ASSERT_TRUE(f.page->checking());
    f.row(other.profileID)->click();
    EXPECT_FALSE(f.page->checking());
    EXPECT_TRUE(f.page->form()->isEnabled());
    EXPECT_EQ(f.page->editingID(), other.profileID);
    QTest::qWait(300);
    EXPECT_EQ(f.page->connectionResult(), std::nullopt);
    EXPECT_EQ(f.page->hostField()->text(), "");
    EXPECT_FALSE(f.page->checking());

    // "保存并连接" whose test fails: saved, not active, the failure in red with the log's button.
    f.page->reset();
    f.page->nameField()->setText("offline");
    f.page->relayField()->setText("127.0.0.1");
    f.page->portField()->setText(closedPort());
    f.page->secretField()->setText("pw");
    f.page->saveAndConnectButton()->click();
    EXPECT_EQ(f.page->message(), "连接配置已保存，正在尝试连接。");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.page->checking(); }, deadline));
    EXPECT_TRUE(f.page->connectionFailed());
    EXPECT_TRUE(f.page->connectionResult().value_or("").startsWith("配置已保存；"))
        << f.page->connectionResult().value_or("").toStdString();
    EXPECT_TRUE(f.page->diagnosticsButton()->isVisibleTo(f.page.get()));
    EXPECT_TRUE(f.page->resultLabel()->styleSheet().contains("#d70015"));
    ASSERT_EQ(f.model->profiles().size(), 2);
    EXPECT_EQ(f.model->profiles().last().hostName, "offline");
    EXPECT_EQ(f.page->editingID(), f.model->profiles().last().profileID);
    EXPECT_EQ(f.model->activeProfileID(), std::nullopt);
    EXPECT_EQ(f.page->profileRows().size(), 2);

    // "保存并连接" that succeeds makes the profile active.
    f.page->reset();
    f.page->relayField()->setText(url.host());
    f.page->portField()->setText(QString::number(url.port()));
    f.page->secretField()->setText("pw");
    f.page->saveAndConnectButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.page->checking(); }, deadline));
    EXPECT_EQ(f.page->message(), "连接已保存") << f.page->connectionResult().value_or("").toStdString();
    EXPECT_EQ(f.model->activeProfileID(), f.page->editingID());
    EXPECT_EQ(f.model->activeProfile()->hostID, "h-1");
    // The secret never reaches the lines of the page.
    EXPECT_FALSE(f.page->connectionResult().value_or("").contains("pw"));
}

TEST(ConnectionEditor, PairingRemovalAndImport) {
    EditorFixture f;
    // A code fills the editor as a new profile; other text leaves the fields alone.
    f.page->nameField()->setText("kept");
    f.page->pairingField()->setText("not a code");
    f.page->parsePairing();
    EXPECT_EQ(f.page->nameField()->text(), "kept");
    EXPECT_FALSE(f.page->message().value_or("").isEmpty());
    EXPECT_EQ(f.page->pairingField()->text(), "not a code");

    const QString code = QStringLiteral("vl1_") + QString(43, QLatin1Char('A'));
    const ConnectionSettings expected = vl::PairingCode::parse(code);
    f.page->pairingField()->setText("  " + code + "\n");
    f.page->parsePairing();
    EXPECT_EQ(f.page->message(), "已解析，请保存并连接");
    EXPECT_EQ(f.page->pairingField()->text(), "");
    EXPECT_EQ(f.page->editingID(), std::nullopt);
    EXPECT_EQ(f.page->editorHeader(), "添加连接");
    EXPECT_FALSE(f.page->direct());
    EXPECT_EQ(f.page->relayField()->text(), expected.relayURL);
    EXPECT_EQ(f.page->secretField()->text(), expected.secret);
    EXPECT_TRUE(f.model->profiles().isEmpty());

    // Removal: dismissed keeps everything, confirmed resets the editor.
    const ConnectionSettings profile = f.saved("ws://10.0.0.7:7400");
    f.row(profile.profileID)->click();
    EXPECT_TRUE(f.page->removeButton()->isVisibleTo(f.page.get()));
    f.page->removeButton()->click();
    EXPECT_TRUE(f.removalShown);
    EXPECT_EQ(f.page->removeID(), profile.profileID);
    f.page->dismissRemoval();
    EXPECT_EQ(f.page->removeID(), std::nullopt);
    EXPECT_EQ(f.model->profiles().size(), 1);
    EXPECT_EQ(f.page->editingID(), profile.profileID);
    f.page->removeButton()->click();
    f.page->confirmRemoval();
    EXPECT_TRUE(f.model->profiles().isEmpty());
    EXPECT_EQ(f.page->editingID(), std::nullopt);
    EXPECT_FALSE(f.page->removeButton()->isVisibleTo(f.page.get()));
    EXPECT_TRUE(f.page->profileRows().isEmpty());

    // Import: a cancelled chooser changes nothing; a chosen file is imported, selected and loaded.
    f.chosenFile.reset();
    f.page->chooseCLIFile();
    EXPECT_EQ(f.page->message(), std::nullopt);
    EXPECT_TRUE(f.model->profiles().isEmpty());
    const QString path = f.folder.filePath("chosen.json");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"middle":"ws://10.0.0.5:7000","secret":"s3"})");
    file.close();
    f.chosenFile = path;
    f.page->chooseCLIFile();
    EXPECT_EQ(f.page->message(), "已导入并选中连接。可在右侧检查和修改。");
    ASSERT_EQ(f.model->profiles().size(), 1);
    EXPECT_EQ(f.model->activeProfileID(), f.model->profiles().first().profileID);
    EXPECT_EQ(f.page->editingID(), f.model->profiles().first().profileID);
    EXPECT_EQ(f.page->portField()->text(), "7000");
    // A file that cannot be read shows its error and keeps the fields.
    f.chosenFile = f.folder.filePath("missing.json");
    f.page->chooseCLIFile();
    EXPECT_FALSE(f.page->message().value_or("").isEmpty());
    EXPECT_NE(f.page->message(), "已导入并选中连接。可在右侧检查和修改。");
    EXPECT_EQ(f.page->portField()->text(), "7000");
}

TEST(ConnectionEditor, DirectTLSPinsTheCertificateOnTheFirstTest) {
    EditorFixture f;
    vltest::TestRelayServer relay(vltest::TestRelayServer::Security::tls);
    ASSERT_TRUE(relay.isListening());
    serveOneHost(relay);
    const QUrl url(relay.url());
    ASSERT_EQ(url.scheme(), "wss");

    f.page->relayField()->setText(url.host());
    f.page->portField()->setText(QString::number(url.port()));
    f.page->tlsSwitch()->setChecked(true);
    f.page->secretField()->setText("pw");
    f.page->testConnection(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.page->checking(); }, deadline));
    EXPECT_FALSE(f.page->connectionFailed()) << f.page->connectionResult().value_or("").toStdString();
    const QString pinned = f.page->rememberedFingerprintField()->text();
    EXPECT_EQ(pinned.size(), 64);
    EXPECT_EQ(f.page->fingerprintField()->text(), pinned);

    // The pin goes into the saved profile; forgetting it leaves it out of the next candidate.
    EXPECT_EQ(f.page->makeCandidate().tlsFingerprint, pinned);
    f.page->reidentifyCertificate();
    EXPECT_EQ(f.page->makeCandidate().tlsFingerprint, "");
}
