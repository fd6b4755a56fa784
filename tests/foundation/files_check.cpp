// fileExistsAtPath (audio/files_apple.mm) against Foundation's real
// NSFileManager, here GNUstep's, on paths of each kind. Exits 1 on any
// wrong answer. usage: files_check SCRATCH_FOLDER
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "audio/files.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: files_check SCRATCH_FOLDER\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::string file = dir + "/BlackHole2ch.driver";
    const std::string nonAscii = dir + "/Gr\xC3\xBC\xC3\x9F" "e \xE2\x99\xAB.driver";  // "Grüße ♫.driver"
    const std::string notUtf8 = dir + "/bad-\xFF\xFE.driver";
    std::ofstream(file) << "x";
    std::ofstream(nonAscii) << "x";
    std::ofstream(notUtf8) << "x";
    if (::symlink(file.c_str(), (dir + "/link").c_str()) != 0 ||
        ::symlink((dir + "/nowhere").c_str(), (dir + "/dangling").c_str()) != 0) {
        std::perror("symlink");
        return 2;
    }

    struct Case {
        const char* what;
        std::string path;
        bool exists;
    };
    const Case cases[] = {
        {"an existing folder", dir, true},
        {"an existing file", file, true},
        {"a missing path", dir + "/BlackHole16ch.driver", false},
        {"a symbolic link to a file", dir + "/link", true},
        {"a dangling symbolic link", dir + "/dangling", false},
        {"a path with non-ASCII characters", nonAscii, true},
        // Not text: no NSString can hold it, so the answer is no, even
        // though a file of that name exists here.
        {"a path whose bytes are not valid UTF-8", notUtf8, false},
        {"an empty path", "", false},
    };
    int failures = 0;
    for (const Case& c : cases) {
        const bool answer = fileExistsAtPath(c.path);
        std::printf("%s %s: %s\n", answer == c.exists ? "ok  " : "FAIL", c.what, answer ? "exists" : "absent");
        if (answer != c.exists) ++failures;
    }
    return failures == 0 ? 0 : 1;
}
