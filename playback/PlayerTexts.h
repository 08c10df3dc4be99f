#pragma once

#include "EMCIDeviceError.h"

#include <filesystem>
#include <string>

// Every text the note player shows the user, in Portuguese, in one place.
namespace texts {

// What the user reads for a note file that cannot be played: the action
// ("abrir", "tocar"), the file, and why. A reason with no text of its own gets
// the fixed "Unknown error code".
EMCIDeviceError noteError(const char* action, const std::filesystem::path& file,
                          const std::string& reason);

// Why a note file could not be read, for an errno value.
std::string readFailure(int error);

std::string quoted(const std::filesystem::path& path);

inline constexpr const char* TooBig = "o arquivo é grande demais para uma nota (mais de 1 MiB)";
inline constexpr const char* NotRegular = "não é um arquivo comum";
inline constexpr const char* Empty = "o arquivo está vazio";
inline constexpr const char* NoMemory
    = "memória insuficiente (feche outros programas e tente de novo)";

inline constexpr const char* NoDevice
    = "nenhum dispositivo de som disponível (PulseAudio, ALSA e JACK falharam)";
inline constexpr const char* DeviceNotAnswering
    = "o dispositivo de som não responde (o servidor de áudio parou de atender)";

inline constexpr const char* NoSynthMemory = "sem memória para o sintetizador";
inline constexpr const char* SynthNotCreated = "o sintetizador não pôde ser criado";
std::string soundFontMissing(const std::filesystem::path& soundFont);
std::string notASoundFont(const std::filesystem::path& soundFont);
std::string soundFontNotLoaded(const std::filesystem::path& soundFont);

} // namespace texts
