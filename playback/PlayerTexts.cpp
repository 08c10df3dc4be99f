/*
 * Builds the Portuguese sentences for note files and SoundFonts that cannot be used. Reasons drawn
 * from an errno value or a file mode are lower-case fragments without a full stop, because
 * noteError sets them after the action and the path and closes the sentence itself. Every path
 * passes through quoted on its way into a text, and no function keeps state between calls.
 */
#include "PlayerTexts.h"

#include <glib.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>

namespace texts {

std::string quoted(const std::filesystem::path& path)
{
    const std::string& bytes = path.native();
    std::string out = "\"";
    const char* at = bytes.data();
    const char* const end = at + bytes.size();
    while (at < end) {
        const char* valid = nullptr;
        // Validates the rest at once; on a bad byte, keeps what came before it.
        if (g_utf8_validate(at, end - at, &valid)) {
            out.append(at, end);
            break;
        }
        // Stops at the first bad byte and resumes one past it. For the bytes 61 FF 62 the first
        // pass appends a and then \xFF, the second finds b valid and ends the loop, giving
        // "a\xFFb".
        out.append(at, valid);
        std::array<char, 5> escaped{};
        // Through unsigned char, since a signed char of 0xE9 would widen to FFFFFFE9 and the
        // five-byte buffer would cut it to \xFF.
        std::snprintf(escaped.data(), escaped.size(), "\\x%02X",
                      static_cast<unsigned char>(*valid));
        out += escaped.data();
        at = valid + 1;
    }
    return out + "\"";
}

std::string fileKind(unsigned mode)
{
    if (S_ISDIR(mode))
        return "uma pasta";
    if (S_ISFIFO(mode))
        return "um pipe (FIFO)";
    if (S_ISSOCK(mode))
        return "um socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "um dispositivo";
    // A regular file's mode would end here too, so callers must have ruled that out.
    return "um arquivo especial";
}

std::string notRegular(unsigned mode)
{
    return "não é um arquivo comum: é " + fileKind(mode);
}

std::string soundFontNotAFile(const std::filesystem::path& soundFont, const std::string& kind)
{
    return "o SoundFont " + quoted(soundFont) + " não é um arquivo: é " + kind;
}

std::string soundFontNoMemory(const std::filesystem::path& soundFont)
{
    return "memória insuficiente para carregar o SoundFont " + quoted(soundFont);
}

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
    // Keeps the number for causes without a phrase: 22 gives "(erro do sistema 22)".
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
