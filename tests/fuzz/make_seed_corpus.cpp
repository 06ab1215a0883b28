// Writes the valid fixtures into a directory as seed inputs for msos_fuzz: one file per fixture,
// its first byte selecting the parser the way msos_fuzz reads it.
#include "msos_fixtures.h"

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIRECTORY\n", argv[0]);
        return 2;
    }
    for (const MsOsFixtures::Fixture &fixture : MsOsFixtures::ValidFixtures()) {
        const std::string path = std::string(argv[1]) + "/" + fixture.name;
        std::ofstream file(path, std::ios::binary);
        file.put(static_cast<char>(fixture.parser));
        file.write(reinterpret_cast<const char *>(fixture.bytes.data()),
                   static_cast<std::streamsize>(fixture.bytes.size()));
        if (!file.flush()) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
