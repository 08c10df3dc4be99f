#pragma once

#include <QByteArray>

#include <xcb/xcb.h>

#include <cstdint>

// The few X11 requests the window makes itself (the window manager's name,
// the close request's atoms), on the connection Qt already holds. Each is
// one round trip, made rarely, and every call is safe without X (Wayland,
// offscreen): it then answers none.
namespace x11 {

// Qt's connection to the X server; null on any other platform.
xcb_connection_t* connection();

// The atom of that name, XCB_ATOM_NONE on failure; with `onlyIfExists`, also
// when no client has made it yet.
xcb_atom_t atom(xcb_connection_t* connection, const char* name, bool onlyIfExists = false);

// A window's property (its first 256 bytes), empty when it has none of
// that type.
QByteArray property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name,
                    xcb_atom_t type);

} // namespace x11
