#pragma once

#include <QAbstractNativeEventFilter>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <optional>

// While a modal box is up, Qt drops the window manager's request to close a
// window the box blocks, and the user's close is lost. This filter sees that
// request on X11 (WM_DELETE_WINDOW), dismisses the box and remembers the
// window, which the box's owner then closes.
class CloseWhileBlocked : public QAbstractNativeEventFilter {
public:
    struct Atoms {
        std::uint32_t protocols;    // WM_PROTOCOLS
        std::uint32_t deleteWindow; // WM_DELETE_WINDOW
    };

    // Watches for `box` (a modal widget) with the X server's atoms.
    CloseWhileBlocked(QWidget& box, Atoms atoms);
    ~CloseWhileBlocked() override;
    CloseWhileBlocked(const CloseWhileBlocked&) = delete;
    CloseWhileBlocked& operator=(const CloseWhileBlocked&) = delete;

    // The atoms of the X server the application runs on; none elsewhere.
    static std::optional<Atoms> x11Atoms();

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

    // The window whose close was asked for while the box was up, if any.
    QWidget* closeRequested() const { return requested_; }

private:
    QWidget& box_;
    const Atoms atoms_;
    QPointer<QWidget> requested_;
};
