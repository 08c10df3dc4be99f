#include "MediaPlayerControl.h"

#include "OndrapelApplication.h"

#include <QApplication>
#include <QLoggingCategory>
#include <QMetaObject>

#include <exception>

namespace {
// The player's diagnostics (FluidSynth's log, ALSA's complaints) stay quiet
// unless asked for with QT_LOGGING_RULES="ondrapel.playback.info=true".
Q_LOGGING_CATEGORY(lcPlayback, "ondrapel.playback", QtWarningMsg)
} // namespace

MediaPlayerControl::MediaPlayerControl(QWidget* parent) : QWidget(parent)
{
    setFocusPolicy(Qt::NoFocus);
}

MediaPlayerControl::~MediaPlayerControl() = default;

void MediaPlayerControl::start(PlayerOptions options)
{
    if (!options.diagnostics)
        options.diagnostics = [](const std::string& line) {
            qCInfo(lcPlayback, "%s", line.c_str());
        };
    // A press that went on while the sound device was still opening hears
    // through the one error box if the opening fails, as soon as that is
    // known, not on the press after it. The player goes before this widget,
    // so it never calls into a destroyed one.
    if (!options.lateDeviceFailure)
        options.lateDeviceFailure = [this](const std::string& message) {
            QMetaObject::invokeMethod(
                this,
                [this, message] {
                    // A box already up tells the user the sound is in trouble.
                    if (QApplication::activeModalWidget())
                        return;
                    OndrapelApplication::handleException(
                        std::make_exception_ptr(EMCIDeviceError(message)), this);
                },
                Qt::QueuedConnection);
        };
    player_ = std::make_unique<TMediaPlayer>(std::move(options));
}

TMediaPlayer& MediaPlayerControl::engine()
{
    if (!player_)
        start({});
    return *player_;
}

void MediaPlayerControl::setFileName(const std::string& name)
{
    engine().setFileName(name);
}

const std::string& MediaPlayerControl::FileName() const
{
    static const std::string none;
    return player_ ? player_->FileName() : none;
}

void MediaPlayerControl::Open()
{
    engine().Open();
}

void MediaPlayerControl::Play()
{
    engine().Play();
}

void MediaPlayerControl::prepareOutput()
{
    engine().prepareOutput();
}
