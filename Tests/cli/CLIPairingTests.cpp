#include "Shared/profile/PairingCode.h"
#include "cli/CLIPairing.h"
#include "cli/CLIPairingSheet.h"

#include "cli/FakeTools.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using vl::CLIPairing;
using vl::CLIPairingSheet;

namespace {

TEST(CLIPairing, CodesAreDistinctUrlSafeAndParse) {
    QSet<QString> seen;
    for (int i = 0; i < 1000; ++i) {
        const QString code = CLIPairing::createCode();
        ASSERT_EQ(code.size(), 47) << code.toStdString();
        ASSERT_TRUE(code.startsWith("vl1_"));
        ASSERT_FALSE(code.contains('+') || code.contains('/') || code.contains('='));
        ASSERT_NO_THROW(vl::PairingCode::parse(code));
        seen.insert(code);
    }
    EXPECT_EQ(seen.size(), 1000);
}

TEST(CLIPairing, TheQrImageDecodesBackToTheCode) {
    const QString code = CLIPairing::createCode();
    const std::optional<QImage> image = CLIPairing::qrCode(code);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), image->height());
    EXPECT_EQ(image->width() % 8, 0);
    // The corner module sits inside a four-module white quiet zone.
    EXPECT_EQ(image->pixel(31, 31), qRgb(255, 255, 255));
    EXPECT_EQ(image->pixel(32, 32), qRgb(0, 0, 0));

    const QString zbarimg = QStandardPaths::findExecutable("zbarimg");
    if (zbarimg.isEmpty()) {
        GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
    }
    QTemporaryDir tmp;
    const QString file = tmp.filePath("code.png");
    ASSERT_TRUE(image->save(file));
    QProcess decoder;
    decoder.start(zbarimg, {"--raw", "-q", file});
    ASSERT_TRUE(decoder.waitForFinished());
    EXPECT_EQ(QString::fromUtf8(decoder.readAllStandardOutput()).trimmed(), code);
}

TEST(CLIPairingSheet, CopiesTheCodeAsASecretAndReturnCloses) {
    const QString code = CLIPairing::createCode();
    CLIPairingSheet sheet(code, "本机配对已配置", "第一行\n第二行");
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    EXPECT_FALSE(sheet.windowTitle().contains(code));
    const auto* qr = sheet.findChild<QLabel*>("pairing-qr");
    ASSERT_TRUE(qr);
    EXPECT_EQ(qr->pixmap().size(), QSize(240, 240));

    EXPECT_EQ(sheet.copyButton()->text(), "复制配对码");
    sheet.copyButton()->click();
    sheet.copyButton()->click();
    EXPECT_EQ(QApplication::clipboard()->text(), code);
    EXPECT_EQ(QApplication::clipboard()->mimeData()->data("x-kde-passwordManagerHint"), "secret");
    EXPECT_EQ(sheet.copyButton()->text(), "已复制配对码");
    EXPECT_TRUE(sheet.copied());

    QTest::keyClick(&sheet, Qt::Key_Return);
    EXPECT_FALSE(sheet.isVisible());
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
}

} // namespace
