#include "Support/QtPrinters.h"
#include "platform/PopoverPlacement.h"

#include <gtest/gtest.h>

using vl::PopoverPlacement;

// Where a 600 by 300 popover opens for a 30 by 20 button, 4 points from it, on a screen's usable
// area; the second screen stands right of the first. A popover that fits nowhere keeps its top
// left corner inside the area.
TEST(PopoverPlacement, CentredOnItsSideOfTheButtonAndInsideTheScreenArea) {
    const QRect first(0, 0, 1600, 1000);
    const QRect second(1600, 0, 1280, 800);
    const QRect low(0, 0, 1600, 560);
    const QRect narrow(0, 0, 500, 1000);
    const QSize size(600, 300);
    struct Case {
        const char* name;
        QRect button;
        Qt::Edge side;
        QRect area;
        QPoint expected;
    };
    const Case cases[] = {
        {"room everywhere, below", {785, 400, 30, 20}, Qt::BottomEdge, first, {500, 424}},
        {"room everywhere, above", {785, 400, 30, 20}, Qt::TopEdge, first, {500, 96}},
        {"near the left edge", {100, 400, 30, 20}, Qt::BottomEdge, first, {0, 424}},
        {"near the right edge", {1500, 400, 30, 20}, Qt::BottomEdge, first, {1000, 424}},
        {"no room below: above", {785, 900, 30, 20}, Qt::BottomEdge, first, {500, 596}},
        {"no room above: below", {785, 10, 30, 20}, Qt::TopEdge, first, {500, 34}},
        {"second screen, near its left edge", {1620, 400, 30, 20}, Qt::BottomEdge, second, {1600, 424}},
        {"no room on either side", {785, 280, 30, 20}, Qt::BottomEdge, low, {500, 260}},
        {"wider than the area", {100, 400, 30, 20}, Qt::BottomEdge, narrow, {0, 424}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PopoverPlacement::topLeft(size, c.button, c.side, 4, c.area), c.expected) << c.name;
    }
}
