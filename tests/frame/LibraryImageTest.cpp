// Looks into the built shared libraries: which symbols they export, and that
// none of the libraries' own texts stands in them in clear.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace {

// Stream-buffer iterators on a binary stream keep each byte as it is, NUL bytes and whitespace
// included. A path that can't be opened gives an empty string, so the caller has to check the
// size.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Order, duplicates and blank lines in a symbol list don't matter, as the lines end up in a set. A
// list that can't be opened gives an empty set, and the test then reports each exported name as
// unexpected.
std::set<std::string> readLines(const std::string& path) {
    std::set<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            lines.insert(line);
        }
    }
    return lines;
}

// Defined dynamic symbols, demangled, one per name.
std::set<std::string> exportedSymbols(const std::string& library) {
    std::set<std::string> names;
    const std::string command = "nm -D --defined-only -C '" + library + "'";
    FILE* pipe = popen(command.c_str(), "r");
    // Without a pipe the result is empty, so the test fails with the expected names reported as
    // lacking.
    if (pipe == nullptr) {
        return names;
    }
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        // "<address> <type> <name>"
        const auto first = text.find(' ');
        // The cut is at the second space because a demangled name may hold spaces itself. In
        // "0000000000001139 T svInitApi" the spaces are at 16 and 18, so the name starts at 19. A
        // line with fewer than two spaces is passed over.
        const auto second = first == std::string::npos ? first : text.find(' ', first + 1);
        if (second != std::string::npos) {
            names.insert(text.substr(second + 1));
        }
    }
    pclose(pipe);
    return names;
}

struct Library {
    const char* path;
    const char* expectedSymbols;
};

const Library kLibraries[] = {
    {SVAPI_LIBRARY_PATH, SVAPI_SOURCE_DIR "/tests/frame/svapi.symbols"},
    {SVAPIC_LIBRARY_PATH, SVAPI_SOURCE_DIR "/tests/frame/svapic.symbols"},
};

TEST(LibraryImage, ExportsExactlyTheInterface) {
    for (const Library& library : kLibraries) {
        const auto actual = exportedSymbols(library.path);
        const auto expected = readLines(library.expectedSymbols);
        for (const auto& name : expected) {
            EXPECT_TRUE(actual.count(name)) << library.path << " lacks " << name;
        }
        for (const auto& name : actual) {
            EXPECT_TRUE(expected.count(name)) << library.path << " also exports " << name;
        }
    }
}

TEST(LibraryImage, HoldsNoneOfItsTextsInClear) {
    // A sample of the libraries' own texts: the default client name, texts a
    // peer sees, thread names, fatal-path pieces and messages.
    const char* const samples[] = {
        "SVApi C++ Client",
        "SVApi.EyeTrackingServer.SessionData.",
        "SVfind",
        "ReadySem",
        "sv-notification",
        "worker already stopped",
        "Fatal error: ",
        "Check failed: ",
        "session destroyed ",
        "SVApi calibration window",
        "eye-tracking server client",
        "sv-data-stream",
        "SVAnimation",
        "SVCalWinLoop",
        "Calibration target",
        "malformed server message",
        "command connection ended",
    };
    for (const Library& library : kLibraries) {
        const std::string image = readFile(library.path);
        // An unreadable library would give an empty image in which no text is found, and the loop
        // below would pass without having looked at anything.
        ASSERT_GT(image.size(), 1000u) << library.path;
        for (const char* text : samples) {
            EXPECT_EQ(image.find(text), std::string::npos) << library.path << " holds " << text;
        }
    }
}

}  // namespace
