#include "CloseWhileBlocked.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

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
    static const std::optional<Atoms> atoms = []() -> std::optional<Atoms> {
        auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
        if (!connection)
            return std::nullopt;
        auto atom = [connection](const char* name) -> std::uint32_t {
            const xcb_intern_atom_cookie_t cookie =
                xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(std::strlen(name)), name);
            xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
            const std::uint32_t found = reply ? reply->atom : std::uint32_t{XCB_ATOM_NONE};
            std::free(reply);
            return found;
        };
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
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
        return false;
    const auto* request = static_cast<const xcb_client_message_event_t*>(message);
    if (request->format != 32 || request->type != atoms_.protocols
        || request->data.data32[0] != atoms_.deleteWindow)
        return false;
    for (QWidget* window : QApplication::topLevelWidgets()) {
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
