#include "TMediaPlayer.h"

#include <utility>

TMediaPlayer::TMediaPlayer(PlayerOptions options) : options_(std::move(options)) {}
TMediaPlayer::~TMediaPlayer() = default;
void TMediaPlayer::setFileName(const std::string& name) { fileName_ = name; }
const std::string& TMediaPlayer::FileName() const { return fileName_; }
void TMediaPlayer::Open() { throw EMCIDeviceError("No MCI device open"); }
void TMediaPlayer::Play() { throw EMCIDeviceError("No MCI device open"); }
std::vector<float> TMediaPlayer::renderOffline(int frames)
{
    return std::vector<float>(static_cast<std::size_t>(frames) * 2, 0.0f);
}
int TMediaPlayer::sampleRate() const { return 44100; }
