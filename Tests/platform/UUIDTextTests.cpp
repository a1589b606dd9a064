#include "Support/QtPrinters.h"
#include "platform/UUIDText.h"

#include <gtest/gtest.h>

using vl::UUIDText;

TEST(UUIDText, WritesUpperCaseWithoutBraces) {
    const QUuid id = QUuid::fromString(QStringLiteral("{e621e1f8-c36c-495a-93fc-0c247a3e6e5f}"));
    EXPECT_EQ(UUIDText::string(id), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    const QUuid fresh = QUuid::createUuid();
    EXPECT_EQ(UUIDText::parse(UUIDText::string(fresh)), fresh);
}

TEST(UUIDText, ReadsOnlyTheBareForm) {
    EXPECT_TRUE(UUIDText::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"));
    EXPECT_EQ(UUIDText::parse("00000000-0000-0000-0000-000000000000"), QUuid());
    for (const char* text :
         {"{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}", " E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
          "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5G",
          "E621E1F8-C36C-495A-93FC+0C247A3E6E5F", "local", ""}) {
        EXPECT_FALSE(UUIDText::parse(text)) << text;
    }
}
