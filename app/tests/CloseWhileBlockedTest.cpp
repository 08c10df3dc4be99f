// A window manager's close request for a window behind a modal box: Qt drops
// it, so the box's owner must see it, dismiss the box and close the window.
#include "CloseWhileBlocked.h"

#include <QAbstractEventDispatcher>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

namespace {

constexpr CloseWhileBlocked::Atoms FakeAtoms{301, 302};

// What the X server delivers for a close request: WM_PROTOCOLS with
// WM_DELETE_WINDOW (or, for `other`, another protocol) to `window`.
void deliver(std::uint32_t window, std::uint32_t protocol)
{
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = FakeAtoms.protocols;
    event.data.data32[0] = protocol;
    qintptr result = 0;
    QAbstractEventDispatcher::instance()->filterNativeEvent("xcb_generic_event_t", &event, &result);
}

struct Case {
    const char* what;
    std::uint32_t protocol;
    bool toTheWindow; // else to a window the program does not have
    bool closes;
};

// Test names and failures show the case's name, not its bytes.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.what;
}

class CloseWhileBlockedTable : public ::testing::TestWithParam<Case> {};

} // namespace

TEST_P(CloseWhileBlockedTable, ACloseRequestBehindTheBoxDismissesItAndIsKept)
{
    const Case& c = GetParam();
    QWidget window;
    window.show();
    QMessageBox box(QMessageBox::Critical, "t", "x", QMessageBox::Ok, &window);
    box.setWindowModality(Qt::ApplicationModal);
    CloseWhileBlocked watch(box, FakeAtoms);
    const auto id = static_cast<std::uint32_t>(window.winId());
    bool stillUp = false;
    QTimer::singleShot(50, [&] { deliver(c.toTheWindow ? id : id + 1000, c.protocol); });
    QTimer::singleShot(400, [&] {
        stillUp = box.isVisible();
        box.close();
    });
    box.exec();
    EXPECT_EQ(stillUp, !c.closes) << c.what;
    EXPECT_EQ(watch.closeRequested(), c.closes ? &window : nullptr) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, CloseWhileBlockedTable,
    ::testing::Values(Case{"a close of the window", FakeAtoms.deleteWindow, true, true},
                      Case{"another protocol (ping)", FakeAtoms.deleteWindow + 7, true, false},
                      Case{"a close of some other window", FakeAtoms.deleteWindow, false, false}),
    [](const auto& param) { return "Case" + std::to_string(param.index); });
