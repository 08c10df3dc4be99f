#include "OndrapelApplication.h"

#include "CloseWhileBlocked.h"

#include <QAccessibleWidget>
#include <QFileInfo>
#include <QIcon>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>
#include <QWindow>

#include <optional>
#include <stdexcept>
#include <utility>

namespace {

// Keeps the window's stored outer size once a window manager adds a frame:
// the frame's width only becomes known after the window is mapped.
class OuterSizeKeeper : public QObject {
public:
    OuterSizeKeeper(QWidget& window, QPoint pos, QSize outer)
        : QObject(&window), window_(window), pos_(pos), outer_(outer)
    {
        window.installEventFilter(this);
    }

    bool eventFilter(QObject*, QEvent* event) override
    {
        const auto type = event->type();
        if (type != QEvent::Move && type != QEvent::Resize && type != QEvent::Show
            && type != QEvent::Expose)
            return false;
        const QWindow* handle = window_.windowHandle();
        const QMargins frame = handle ? handle->frameMargins() : QMargins();
        if (frame.isNull())
            return false;
        window_.removeEventFilter(this);
        window_.resize(outer_.width() - frame.left() - frame.right(),
                       outer_.height() - frame.top() - frame.bottom());
        window_.move(pos_);
        deleteLater();
        return false;
    }

private:
    QWidget& window_;
    QPoint pos_;
    QSize outer_;
};

// The error box as assistive technology sees it: an alert that says it is
// modal, so a screen reader knows the window behind it takes no input.
class ErrorBoxAccessible : public QAccessibleWidget {
public:
    explicit ErrorBoxAccessible(QWidget* box) : QAccessibleWidget(box, QAccessible::AlertMessage) {}

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.modal = widget()->isModal();
        return s;
    }
};

// A key already held down when the box appears repeats into it; only a fresh
// press may dismiss it. Otherwise a key left down (a tool that sent a press
// and never its release) closes every later box the moment it shows. The X
// server repeats a held key as a release and a press with one timestamp, and
// Qt does not always mark such a press as a repeat.
class FreshKeysOnly : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject*, QEvent* event) override
    {
        const auto type = event->type();
        if (type != QEvent::KeyPress && type != QEvent::ShortcutOverride
            && type != QEvent::KeyRelease)
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        if (type == QEvent::KeyRelease) {
            lastRelease_ = {key->key(), key->timestamp()};
            return false;
        }
        return key->isAutoRepeat() || lastRelease_ == std::pair(key->key(), key->timestamp());
    }

private:
    std::pair<int, quint64> lastRelease_{Qt::Key_unknown, 0};
};

QAccessibleInterface* errorBoxAccessible(const QString&, QObject* object)
{
    auto* box = qobject_cast<QMessageBox*>(object);
    return box && box->objectName() == QLatin1String("ErrorBox") ? new ErrorBoxAccessible(box)
                                                                 : nullptr;
}

} // namespace

OndrapelApplication::OndrapelApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    QAccessible::installFactory(errorBoxAccessible);
    // No code names the application: its title comes from the executable.
    setApplicationName(titleFromPath(applicationFilePath()));
    setDesktopFileName(QStringLiteral("ondrapel"));
    setWindowIcon(QIcon(QStringLiteral(":/icons/ondrapel.png")));
}

bool OndrapelApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        handleException(std::current_exception());
        return true;
    }
}

int OndrapelApplication::run(QWidget& mainWindow)
{
    showAtStoredGeometry(mainWindow);
    return exec();
}

void OndrapelApplication::showAtStoredGeometry(QWidget& window)
{
    const QPoint pos = window.geometry().topLeft();
    new OuterSizeKeeper(window, pos, window.geometry().size());
    window.show();
    // Once shown, move() places a top-level window by its frame.
    window.move(pos);
}

bool OndrapelApplication::blockedByModal(const QWidget& widget)
{
    const QWidget* modal = QApplication::activeModalWidget();
    return modal && modal != widget.window();
}

void OndrapelApplication::dispatch(const std::function<void()>& handler)
{
    try {
        handler();
    } catch (...) {
        handleException(std::current_exception());
    }
}

void OndrapelApplication::handleException(std::exception_ptr error)
{
    QString message;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        message = QString::fromUtf8(e.what());
    } catch (...) {
        message = QStringLiteral("Erro desconhecido");
    }

    if (QWidget* grabber = QWidget::mouseGrabber())
        grabber->releaseMouse();

    QPointer<QWidget> previous = QApplication::activeWindow();
    QMessageBox box(QMessageBox::Critical, title(), withFullStop(message), QMessageBox::Ok,
                    previous);
    box.setObjectName(QStringLiteral("ErrorBox"));
    // A file name is shown as it is, even one that looks like markup.
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    FreshKeysOnly freshKeysOnly;
    QApplication::instance()->installEventFilter(&freshKeysOnly);
    std::optional<CloseWhileBlocked> closeWatch;
    if (const auto atoms = CloseWhileBlocked::x11Atoms())
        closeWatch.emplace(box, *atoms);
    box.exec();
    // A close asked for while the box was up is carried out, not lost.
    if (closeWatch && closeWatch->closeRequested()) {
        closeWatch->closeRequested()->close();
        return;
    }
    if (previous) {
        previous->activateWindow();
    }
}

QString OndrapelApplication::titleFromPath(const QString& executablePath)
{
    QString name = QFileInfo(executablePath).fileName();
    const auto dot = name.indexOf(QLatin1Char('.'));
    if (dot >= 0)
        name.truncate(dot);
    if (name.size() > 1)
        name = name.left(1) + name.mid(1).toLower();
    return name;
}

QString OndrapelApplication::withFullStop(const QString& message)
{
    const QByteArray bytes = message.toUtf8();
    if (!bytes.isEmpty() && static_cast<unsigned char>(bytes.back()) > '.')
        return message + QLatin1Char('.');
    return message;
}

QString OndrapelApplication::title()
{
    return titleFromPath(QCoreApplication::applicationFilePath());
}
