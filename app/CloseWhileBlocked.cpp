/*
 * Picks window-close requests out of the application's native X events and matches each to a
 * top-level window other than the box. A match is recorded and consumed, and the box's close is
 * queued; other events pass on.
 */
#include "CloseWhileBlocked.h"

#include "X11.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMetaObject>

CloseWhileBlocked::CloseWhileBlocked(QWidget& box, Atoms atoms) : box_(box), atoms_(atoms)
{
    QCoreApplication::instance()->installNativeEventFilter(this);
}

CloseWhileBlocked::~CloseWhileBlocked()
{
    QCoreApplication::instance()->removeNativeEventFilter(this);
}

std::optional<CloseWhileBlocked::Atoms> CloseWhileBlocked::x11Atoms()
{
    // Looked up once per process; an empty result is kept too, so later calls do not ask the
    // server again.
    static const std::optional<Atoms> atoms = []() -> std::optional<Atoms> {
        xcb_connection_t* connection = x11::connection();
        if (!connection)
            return std::nullopt;
        // Only if they exist: a window manager that speaks WM_DELETE_WINDOW
        // has made them, and one that has not will never send the request.
        auto atom = [connection](const char* name) { return x11::atom(connection, name, true); };
        const Atoms found{atom("WM_PROTOCOLS"), atom("WM_DELETE_WINDOW")};
        if (found.protocols == XCB_ATOM_NONE || found.deleteWindow == XCB_ATOM_NONE)
            return std::nullopt;
        return found;
    }();
    return atoms;
}

bool CloseWhileBlocked::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit marks an event sent by a client, so 161 (128 + 33) still counts as a client
    // message, 33.
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
        return false;
    const auto* request = static_cast<const xcb_client_message_event_t*>(message);
    if (request->format != 32 || request->type != atoms_.protocols
        || request->data.data32[0] != atoms_.deleteWindow)
        return false;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        // internalWinId() is 0 for a widget without a native window, where winId() would create
        // one. A request to close the box itself is left to Qt.
        if (window == &box_ || !window->internalWinId()
            || static_cast<std::uint32_t>(window->internalWinId()) != request->window)
            continue;
        requested_ = window;
        // Dismissed from the box's own loop, once this event is done with.
        QMetaObject::invokeMethod(&box_, "close", Qt::QueuedConnection);
        return true;
    }
    return false;
}
