#include "Support/EncodedText.h"
#include "Support/Printers.h"
#include "platform/ByteCount.h"
#include "review/FilePreviewContent.h"
#include "review/FileText.h"

#include <QLocale>
#include <QRandomGenerator>
#include <QStringEncoder>
#include <gtest/gtest.h>

using vl::FilePreviewContent;
using vl::FileText;
using Mode = vl::FilePreviewContent::Mode;

TEST(FileText, DecodesTextAndRefusesBinary) {
    EXPECT_EQ(FileText::decode(QByteArray()), QString());
    EXPECT_TRUE(FileText::decode(QByteArray()).has_value());
    EXPECT_EQ(FileText::decode("hello\n"), "hello\n");
    EXPECT_EQ(FileText::decode("\xEF\xBB\xBFhi"), "hi");
    // After a mark, invalid UTF-8 is not text, and no other encoding is tried.
    EXPECT_FALSE(FileText::decode("\xEF\xBB\xBF\xC3\x28"));
    EXPECT_EQ(FileText::decode(QByteArray("\xFF\xFE"
                                          "h\0i\0",
                                          6)),
              "hi");
    EXPECT_EQ(FileText::decode(QByteArray("\xFE\xFF"
                                          "\0h\0i",
                                          6)),
              "hi");

    QByteArray nulAtEnd(8192, 'a');
    nulAtEnd[8191] = '\0';
    EXPECT_FALSE(FileText::decode(nulAtEnd));
    QByteArray nulLater(8193, 'a');
    nulLater[8192] = '\0';
    EXPECT_TRUE(FileText::decode(nulLater)); // NUL is a control character, but 1 in 8193 is plausible
}

TEST(FileText, Plausibility) {
    QString twoBells(98, u'a');
    twoBells += QStringLiteral("\a\a");
    EXPECT_FALSE(FileText::plausible(twoBells));
    QString oneBell(99, u'a');
    oneBell += u'\a';
    EXPECT_TRUE(FileText::plausible(oneBell));
    QString escapes;
    for (int i = 0; i < 50; ++i) {
        escapes += QStringLiteral("\x1b[31mred\x1b[0m\t\f\r\n");
    }
    EXPECT_TRUE(FileText::plausible(escapes));
    EXPECT_TRUE(FileText::plausible(QString()));
    EXPECT_FALSE(FileText::plausible(QString(10, QChar(0xFFFD))));
}

TEST(FileText, LegacyEncodings) {
    const struct {
        const char* encoding;
        QString text;
    } cases[] = {
        // Short CJK texts: a valid double-byte reading wins over the single-byte one, and text valid
        // in more than one double-byte encoding reads as the one whose everyday characters it holds.
        {"GB18030", QStringLiteral("你好")},
        {"GB18030", QStringLiteral("用户名称")},
        {"GB18030", QStringLiteral("// 用户名称\nname = 1\n")},
        {"Big5", QStringLiteral("你好")},
        {"Big5", QStringLiteral("中文")},
        {"Big5", QStringLiteral("使用者名稱")},
        {"Shift_JIS", QStringLiteral("日本語")},
        {"Shift_JIS", QStringLiteral("テスト")},
        {"Shift_JIS", QStringLiteral("こんにちは")},
        // A single CJK character among ASCII whose two bytes are no Western sign: its reading as
        // two half-width katakana or as two accented letters is no better.
        {"GB18030", QStringLiteral("x = 是;")},
        {"Big5", QStringLiteral("x = 含;")},
        {"Shift_JIS", QStringLiteral("x = 1; // 例")},
        // Strings of translation catalogues: a CJK character whose second byte is ASCII beside
        // ASCII. Its windows-1252 reading puts a sign where Western text has none: an opening mark
        // after a letter or before punctuation, a per mille sign or a closing quote before a
        // letter.
        {"Big5", QStringLiteral("URL：%s")},
        {"Big5", QStringLiteral("Host：")},
        {"Big5", QStringLiteral("%s，%s")},
        {"Big5", QStringLiteral("%s。")},
        {"Big5", QStringLiteral("（預設）")},
        {"Big5", QStringLiteral("100％")},
        {"Big5", QStringLiteral("Name：%s\nSize：%d")},
        {"Shift_JIS", QStringLiteral("右 Alt")},
        {"Shift_JIS", QStringLiteral("右 Ctrl")},
        {"Shift_JIS", QStringLiteral("2008年")},
        // Western text whose only non-ASCII characters are signs or typographic punctuation; each
        // of these bytes also reads as a half-width katakana or, with the ASCII byte after it, as
        // a CJK character.
        {"windows-1252", QStringLiteral("Copyright © 2008")},
        {"windows-1252", QStringLiteral("25°C")},
        {"windows-1252", QStringLiteral("£100")},
        {"windows-1252", QStringLiteral("doesn’t")},
        {"windows-1252", QStringLiteral("word—word")},
        {"windows-1252", QStringLiteral("Loading…done")},
        {"windows-1252", QStringLiteral("•item")},
        {"windows-1252", QStringLiteral("§3")},
        {"windows-1252", QStringLiteral("±0.5mm")},
        {"windows-1252", QStringLiteral("½lb")},
        {"windows-1252", QStringLiteral("x×y")},
        {"windows-1252", QStringLiteral("10µs")},
        {"windows-1252", QStringLiteral("It’s 25°C—warm")},
        {"windows-1252", QStringLiteral("It’s 25°C today, isn’t it?")},
        {"windows-1252", QStringLiteral("He said “Wait…”")},
        {"windows-1252", QStringLiteral("See §4, ±2 mm, ½ cup, 3×4 and 5µF.")},
        {"windows-1252", QStringLiteral("Tom’s café")},
        // The same signs where they take a letter or punctuation beside them.
        {"windows-1252", QStringLiteral("¡Hola, mundo!")},
        {"windows-1252", QStringLiteral("¿Y tú?")},
        {"windows-1252", QStringLiteral("50‰ or 5 ‰.")},
        {"windows-1252", QStringLiteral("Acme™ and Acme®.")},
        {"windows-1252", QStringLiteral("„Guten Tag“")},
        {"windows-1252", QStringLiteral("€5 or 5€, £5.99, ¥500")},
        // The last byte also starts a UTF-8 sequence, which the file cuts off.
        {"windows-1252", QStringLiteral("Gruß")},
        {"windows-1252", QStringLiteral("3×")},
        {"windows-1252", QStringLiteral("café naïve")},
        {"windows-1252", QStringLiteral("Müller Straße")},
        {"windows-1252", QStringLiteral("Grüße aus München")},
        {"windows-1252", QStringLiteral("Informação não disponível")},
        {"windows-1252", QStringLiteral("Don’t “quote” – it’s 5 €")},
        {"windows-1252", QStringLiteral("Un café crème, s'il vous plaît. Déjà vu à l'hôtel.\n")},
        // Longer files.
        {"GB18030",
         QStringLiteral("这是一个用于测试的中文文本文件，包含常用的汉字和标点符号。我们希望它能被正确识别。\n"
                        "第二行：代码评审窗口显示工作区文件。")},
        {"GB18030", QStringLiteral("/*\n"
                                   " * 配置文件读取模块\n"
                                   " * 作者：张伟  日期：2008年3月15日\n"
                                   " */\n"
                                   "int load_config(const char *path) {\n"
                                   "    // 如果文件不存在，返回默认值\n"
                                   "    if (!exists(path)) return -1; /* 错误：找不到文件 */\n"
                                   "    printf(\"正在读取配置……\\n\");\n"
                                   "}\n")},
        {"Big5",
         QStringLiteral("這是一個用於測試的中文文字檔案，包含常用的漢字和標點符號。我們希望它能被正確識別。\n"
                        "第二行：程式碼審查視窗顯示工作區檔案。")},
        {"Big5", QStringLiteral("# 安裝說明\n"
                                "\n"
                                "1. 請先下載最新版本的安裝程式。\n"
                                "2. 執行 setup.exe，並依照畫面上的指示完成安裝。\n"
                                "3. 如有任何問題，請與我們的客服人員聯絡：support@example.com\n"
                                "版權所有，翻印必究。\n")},
        {"Shift_JIS",
         QStringLiteral("これはテスト用の日本語のテキストファイルです。ひらがなとカタカナと漢字を含みます。\n"
                        "二行目：ファイルを正しく表示できることを確認します。")},
        {"Shift_JIS", QStringLiteral("; 設定ファイル\n"
                                     "[general]\n"
                                     "; サーバーのアドレスを指定してください\n"
                                     "host = 192.168.0.1\n"
                                     "port = 8080 ; 変更しないでください\n"
                                     "title = 在庫管理システム\n")},
        {"windows-1252", QStringLiteral("README – Weather Station v2.1\n"
                                        "Copyright © 2008 Müller & Söhne GmbH. All rights reserved®.\n"
                                        "\n"
                                        "• Measures 0–50°C with ±0.5°C accuracy; pressure in hPa.\n"
                                        "• The display doesn’t need a “reset” after a power cut…\n"
                                        "• Price: £49 / €55 — see §3 for ½-price offers (2×AA, 10µF).\n")},
    };
    for (const auto& c : cases) {
        const QByteArray bytes = vltest::encoded(c.encoding, c.text);
        ASSERT_FALSE(bytes.isEmpty());
        EXPECT_EQ(FileText::decode(bytes), c.text) << c.encoding << " " << c.text.toStdString();
    }
}

// A file cut inside its last character (a log still being written, the output of `head -c`) is
// the UTF-8 it was, the cut shown as one replacement character; one byte that could start a
// sequence after nothing but ASCII stays the legacy letter it more likely is (the table above).
TEST(FileText, UTF8CutInsideItsLastCharacter) {
    const QString config = QStringLiteral("// 配置文件读取模块\nint x = 0; // 注释");
    const QString latin = QStringLiteral("Café crème, déjà vu ");
    const QString cut = QString(QChar(QChar::ReplacementCharacter));
    const struct {
        QByteArray bytes;
        QString text;
    } cases[] = {
        {config.toUtf8() + QStringLiteral("中").toUtf8().first(1), config + cut},
        {config.toUtf8() + QStringLiteral("中").toUtf8().first(2), config + cut},
        {latin.toUtf8() + QStringLiteral("…").toUtf8().first(2), latin + cut},
        {latin.toUtf8() + QStringLiteral("…").toUtf8().first(1), latin + cut},
        // Two or three bytes that only a longer sequence begins with, after ASCII.
        {QByteArray("Loading ") + QStringLiteral("…").toUtf8().first(2), QStringLiteral("Loading ") + cut},
        {QByteArray("Smile ") + QStringLiteral("😀").toUtf8().first(3), QStringLiteral("Smile ") + cut},
        // After a mark, whatever came before the cut.
        {QByteArray("\xEF\xBB\xBFhi\xC3"), QStringLiteral("hi") + cut},
        {QByteArray("\xEF\xBB\xBFhi\xE2\x80"), QStringLiteral("hi") + cut},
        {QByteArray("\xEF\xBB\xBF") + QStringLiteral("😀").toUtf8().first(3), cut},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileText::decode(c.bytes), c.text) << c.bytes.toHex().toStdString();
    }
    // A cut sequence whose bytes no sequence begins with is no UTF-8: here windows-1252.
    EXPECT_EQ(FileText::decode("abc\xE0\x80"), QStringLiteral("abcà€"));
    // A cut after invalid UTF-8 is no UTF-8 either.
    EXPECT_EQ(FileText::decode("caf\xE9 \xC3"), QStringLiteral("café Ã"));
    // The text before the cut is judged as any text.
    QByteArray bells(97, 'a');
    bells += "\a\a\xC3\xA9\xE2\x80";
    EXPECT_FALSE(FileText::decode(bells));
}

TEST(FileText, BrokenUtf16AndUndefinedBytesAreNoText) {
    const struct {
        const char* what;
        QByteArray bytes;
    } cases[] = {
        {"UTF-16LE with an odd byte at the end", QByteArray("\xFF\xFEh\0i\0!", 7)},
        {"UTF-16BE with an odd byte at the end", QByteArray("\xFE\xFF\0h\0i!", 7)},
        {"UTF-16LE with a lone high surrogate", QByteArray("\xFF\xFE\x3D\xD8h\0", 6)},
        {"UTF-16BE with a lone low surrogate", QByteArray("\xFE\xFF\xDE\x00\0h", 6)},
        {"UTF-16LE ending in a high surrogate", QByteArray("\xFF\xFEh\0\x3D\xD8", 6)},
        // Only windows-1252 takes these bytes, and 0x81 and 0x8D are undefined there.
        {"windows-1252 with undefined bytes", QByteArray("abc\x81 \x8D\n")},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(FileText::decode(c.bytes)) << c.what;
    }
    EXPECT_EQ(FileText::decode(QByteArray("\xFF\xFE\x3D\xD8\x00\xDE", 6)), QStringLiteral("😀"));
}

TEST(FileText, RandomBytesAreNoText) {
    QRandomGenerator random(42);
    QByteArray bytes(4096, '\0');
    for (char& byte : bytes) {
        byte = char(1 + random.bounded(255)); // no NUL, so the later steps decide
    }
    EXPECT_FALSE(FileText::decode(bytes));
}

TEST(FilePreviewContent, Classification) {
    const QByteArray binary("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    const struct {
        QString name;
        QByteArray data;
        std::vector<Mode> modes;
        bool text;
    } cases[] = {
        {"empty.txt", QByteArray(), {Mode::code}, true},
        {"Logo.SVG", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", {Mode::quickLook, Mode::code}, true},
        {"photo.png", binary, {Mode::quickLook}, false},
        {"report.pdf", QByteArray("%PDF-1.4\n\0\x01\x02", 12), {Mode::quickLook}, false},
        {"song.mp3", binary, {Mode::quickLook}, false},
        {"archive.zip", binary, {Mode::quickLook, Mode::hex}, false},
        {"font.woff2", binary, {Mode::quickLook, Mode::hex}, false},
        {"data.tar.gz", binary, {Mode::quickLook, Mode::hex}, false},
        {"blob.bin", binary, {Mode::hex, Mode::quickLook}, false},
        {"page.html", "<!doctype html><p>x</p>", {Mode::code, Mode::quickLook}, true},
        {"notes.md", "# Notes", {Mode::code}, true},
    };
    for (const auto& c : cases) {
        const FilePreviewContent content = FilePreviewContent::classify(c.name, c.data);
        EXPECT_EQ(content.modes, c.modes) << c.name.toStdString();
        EXPECT_EQ(content.text.has_value(), c.text) << c.name.toStdString();
    }
    EXPECT_EQ(FilePreviewContent::classify("Logo.SVG", "<svg/>").language, vl::CodeLanguage::xml);
    EXPECT_EQ(FilePreviewContent::classify("run", "#!/bin/sh\necho").language, vl::CodeLanguage::shell);
    EXPECT_FALSE(FilePreviewContent::classify("photo.png", binary).language);
    EXPECT_TRUE(FilePreviewContent::isPicture("pdf"));
    EXPECT_FALSE(FilePreviewContent::isImage("report.pdf"));
    EXPECT_TRUE(FilePreviewContent::isImage("a/b/Photo.PNG"));
    EXPECT_FALSE(FilePreviewContent::isImage("noextension"));
}

TEST(FilePreviewContent, HexDump) {
    EXPECT_EQ(FilePreviewContent::hexDump(QByteArray(), 65536), QString());
    const QString abc = FilePreviewContent::hexDump("abc", 65536);
    EXPECT_EQ(abc, QStringLiteral("00000000  61 62 63") + QString(41, u' ') + QStringLiteral("  abc"));
    EXPECT_EQ(abc.size(), 64);

    const QString nine =
        FilePreviewContent::hexDump(QByteArray("\x00\x01\x02\x03\x04\x05\x06\x07\x7f", 9), 65536);
    EXPECT_EQ(nine, QStringLiteral("00000000  00 01 02 03 04 05 06 07  7f") + QString(22, u' ') +
                        QStringLiteral("  ........."));
    const QString eight = FilePreviewContent::hexDump(QByteArray(8, 'A'), 65536);
    EXPECT_FALSE(eight.contains(QStringLiteral("41  41")));
    EXPECT_EQ(eight.indexOf(QStringLiteral("AAAAAAAA")), 61);

    const QString sixteen = FilePreviewContent::hexDump(QByteArray(16, 'z'), 65536);
    EXPECT_EQ(sixteen.count(u'\n'), 0);
    EXPECT_EQ(sixteen.indexOf(QStringLiteral("zzzz")), 61);

    const QString large = FilePreviewContent::hexDump(QByteArray(65537, 'x'), 65536);
    const QStringList lines = large.split(u'\n');
    ASSERT_EQ(lines.size(), 4097);
    EXPECT_TRUE(lines[4095].startsWith(QStringLiteral("0000fff0  ")));
    EXPECT_EQ(lines.last(), QStringLiteral("… 仅显示前 64 KB，共 ") + vl::ByteCount::file(65537));
    EXPECT_FALSE(large.endsWith(u'\n'));
}
