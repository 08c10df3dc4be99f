// Writes the note files 0.mid ... 35.mid into the folder given on the command line.
#include "MidiFile.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: notegen <output folder>\n";
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    // Missing parent folders are made as well, and a folder that already exists is no error.
    std::filesystem::create_directories(folder);
    for (int n = 0; n < smf::NoteFileCount; ++n) {
        const auto bytes = smf::makeNoteFile(n);
        const auto path = folder / (std::to_string(n) + ".mid");
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        // A file that could not be opened leaves the stream in a failed state and the write
        // without effect, so that case ends here too.
        if (!out) {
            std::cerr << "notegen: cannot write " << path << '\n';
            return 1;
        }
    }
    return 0;
}
