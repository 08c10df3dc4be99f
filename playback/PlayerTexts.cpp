#include "PlayerTexts.h"

#include <cerrno>

namespace texts {

std::string quoted(const std::filesystem::path& path) { return "\"" + path.string() + "\""; }

EMCIDeviceError noteError(const char* action, const std::filesystem::path& file,
                          const std::string& reason)
{
    if (reason.empty())
        return EMCIDeviceError("Unknown error code");
    return EMCIDeviceError(std::string("Não foi possível ") + action + " " + quoted(file) + ": "
                           + reason + ".");
}

std::string readFailure(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR: return "o arquivo não existe";
    case EACCES:
    case EPERM: return "sem permissão para ler o arquivo";
    case EISDIR: return "é uma pasta, não um arquivo";
    case ELOOP: return "o link simbólico não leva a um arquivo";
    case EIO: return "erro de entrada e saída ao ler o arquivo";
    case ENAMETOOLONG: return "o nome do arquivo é longo demais";
    case EMFILE:
    case ENFILE: return "arquivos abertos demais no sistema";
    case ENOMEM: return "memória insuficiente para ler o arquivo";
    default: return "o arquivo não pôde ser lido (erro do sistema " + std::to_string(error) + ")";
    }
}

std::string soundFontMissing(const std::filesystem::path& soundFont)
{
    return "o SoundFont " + quoted(soundFont)
        + " não existe (instale fluid-soundfont-gm ou timgm6mb-soundfont)";
}

std::string notASoundFont(const std::filesystem::path& soundFont)
{
    return "o arquivo " + quoted(soundFont) + " não é um SoundFont (SF2 ou SF3)";
}

std::string soundFontNotLoaded(const std::filesystem::path& soundFont)
{
    return "o SoundFont " + quoted(soundFont) + " não pôde ser carregado";
}

} // namespace texts
