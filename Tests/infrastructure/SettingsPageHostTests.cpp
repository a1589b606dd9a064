#include "infrastructure/SettingsPageHost.h"

#include <QLabel>
#include <gtest/gtest.h>

using vl::SettingsPageContent;
using vl::SettingsPageHost;

namespace {

struct Builder {
    int calls = 0;
    int made = 0;
    QString kindOf3 = "network";

    SettingsPageHost::Builder function() {
        return [this](int index) {
            ++calls;
            const QString kind = index == 3 ? kindOf3 : QStringLiteral("page");
            return SettingsPageContent{kind, [this, index, kind] {
                                           ++made;
                                           auto* label =
                                               new QLabel(QStringLiteral("%1 %2").arg(kind).arg(index));
                                           label->setObjectName(kind);
                                           return label;
                                       }};
        };
    }
};

TEST(SettingsPageHost, CreatesEachPageOnceAndSwitchesByHidingAndShowing) {
    Builder builder;
    SettingsPageHost host(builder.function(), 0);
    host.resize(400, 300);
    host.show();
    vl::SettingsPageContainer* container = host.container();

    ASSERT_EQ(container->pageCountCreated(), 1);
    ASSERT_EQ(container->selected(), 0);
    QWidget* page0 = container->hostingView(0);
    QWidget* content0 = container->page(0);
    EXPECT_TRUE(page0->isVisible());
    EXPECT_EQ(page0->geometry(), container->rect());

    host.setSelection(3);
    QWidget* page3 = container->hostingView(3);
    ASSERT_NE(page3, nullptr);
    EXPECT_TRUE(page3->isVisible());
    EXPECT_FALSE(page0->isVisible());

    host.setSelection(0);
    EXPECT_EQ(container->hostingView(0), page0);
    EXPECT_EQ(container->page(0), content0); // the page keeps its widget and what it holds
    EXPECT_TRUE(page0->isVisible());
    EXPECT_FALSE(page3->isVisible());
    EXPECT_EQ(container->hostingView(3), page3); // kept, detached
    EXPECT_EQ(builder.made, 2);
    EXPECT_EQ(builder.calls, 3);

    // Resizing the container resizes the page with it.
    host.resize(520, 410);
    EXPECT_EQ(page0->size(), container->size());
}

TEST(SettingsPageHost, TheSelectedPageIsReplacedInPlace) {
    Builder builder;
    SettingsPageHost host(builder.function(), 3);
    host.resize(400, 300);
    host.show();
    vl::SettingsPageContainer* container = host.container();
    QWidget* hosting = container->hostingView(3);
    hosting->setGeometry(10, 10, 100, 100); // an attached page's frame is left alone

    host.setSelection(3); // same kind of page: nothing rebuilt
    EXPECT_EQ(builder.made, 1);
    EXPECT_EQ(container->page(3)->objectName(), "network");

    builder.kindOf3 = "lan";
    host.setContent(builder.function()); // another kind: its root is replaced, the view stays
    EXPECT_EQ(builder.made, 2);
    EXPECT_EQ(container->hostingView(3), hosting);
    EXPECT_EQ(container->page(3)->objectName(), "lan");
    EXPECT_TRUE(hosting->isVisible());
    EXPECT_EQ(hosting->geometry(), QRect(10, 10, 100, 100));
}

TEST(SettingsPageHost, OutOfRangeSelectionsChangeNothing) {
    Builder builder;
    SettingsPageHost host(builder.function(), 1);
    vl::SettingsPageContainer* container = host.container();
    QWidget* shown = container->hostingView(1);
    for (int selection : {7, -1}) {
        host.setSelection(selection);
        EXPECT_EQ(container->selected(), 1);
        EXPECT_EQ(container->pageCountCreated(), 1);
        EXPECT_EQ(container->hostingView(1), shown);
    }
    EXPECT_EQ(builder.calls, 3); // the builder was still asked
    EXPECT_EQ(builder.made, 1);
}

} // namespace
