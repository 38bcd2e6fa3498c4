#include "main/download_names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

using namespace vantrel;

namespace {

TEST(DownloadNames, CleanedOfWhatAFileNameMustNotHold) {
    struct nameCase {
        std::string suggested, saved;
    };
    const std::vector<nameCase> cases = {
        {"report.pdf", "report.pdf"},
        {"Grüße – 2026.txt", "Grüße – 2026.txt"},
        // Path separators never reach the file system as such.
        {"../../.bashrc", "_.._.bashrc"},
        {"/etc/passwd", "_etc_passwd"},
        {"dir\\win.ini", "dir_win.ini"},
        // Controls are dropped, also a NUL inside the name.
        {std::string("a\0b.txt", 7), "ab.txt"},
        {"line\nbreak\t.txt\x7f", "linebreak.txt"},
        {"c1\302\205control.txt", "c1control.txt"},
        // A right-to-left override would show "evil\u202egpj.exe" as "evilexe.jpg".
        {"evil\u202egpj.exe", "evilgpj.exe"},
        {"\u2066isolate\u2069.bin", "isolate.bin"},
        // Bytes that are not UTF-8: a stray continuation, a cut sequence, an overlong '/'.
        {"a\x80z.txt", "a_z.txt"},
        {"cut\xe2\x82", "cut__"},
        {"\300\257x", "__x"},
        // Hidden files and dot names, and trailing dots and spaces.
        {".hidden", "hidden"},
        {"..", "download"},
        {".", "download"},
        {"  name.txt . ", "name.txt"},
        {"", "download"},
        {"\x01\x02", "download"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suggested);
        EXPECT_EQ(cleanDownloadName(c.suggested), c.saved);
    }
}

TEST(DownloadNames, ALongNameKeepsItsExtensionAndWholeCharacters) {
    const std::string longStem(300, 'a');
    const std::string cut = cleanDownloadName(longStem + ".tar.gz");
    EXPECT_EQ(cut.size(), maxDownloadNameBytes);
    EXPECT_TRUE(cut.ends_with("a.tar.gz")) << cut;

    // Two-byte characters: the cut never splits one.
    std::string wide;
    for (int i = 0; i < 150; ++i) wide += "é";
    const std::string wideCut = cleanDownloadName(wide + ".txt");
    EXPECT_LE(wideCut.size(), maxDownloadNameBytes);
    EXPECT_TRUE(wideCut.ends_with("é.txt")) << wideCut;

    // Without an extension the name is cut as it is.
    EXPECT_EQ(cleanDownloadName(longStem), std::string(maxDownloadNameBytes, 'a'));
}

TEST(DownloadNames, NumberedBeforeTheExtension) {
    struct numberCase {
        std::string name;
        unsigned n;
        std::string numbered;
    };
    const std::vector<numberCase> cases = {
        {"report.pdf", 0, "report.pdf"},
        {"report.pdf", 1, "report (1).pdf"},
        {"backup.tar.gz", 2, "backup (2).tar.gz"},
        {"README", 3, "README (3)"},
        {"photo.2026.jpeg", 1, "photo.2026 (1).jpeg"},
        // Not extensions: a space after the dot, a very long tail, a leading dot.
        {"Version 2.0 notes", 1, "Version 2.0 notes (1)"},
        {"data.averyverylongtail", 1, "data.averyverylongtail (1)"},
        {".profile", 1, ".profile (1)"},
        {"x.tar", 1, "x (1).tar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(numberedName(c.name, c.n), c.numbered);
    }
}

TEST(DownloadNames, TheFirstFreeNameNeverATakenOne) {
    std::set<std::string> taken = {"a.zip", "a (1).zip", "a (3).zip"};
    const auto isTaken = [&](const std::string& name) { return taken.contains(name); };
    EXPECT_EQ(freeDownloadName("b.zip", isTaken), "b.zip");
    EXPECT_EQ(freeDownloadName("a.zip", isTaken), "a (2).zip");

    // Every number taken: no name at all rather than one over a file.
    EXPECT_EQ(freeDownloadName("a.zip", [](const std::string&) { return true; }), std::nullopt);
    unsigned asked = 0;
    EXPECT_EQ(freeDownloadName("a.zip", [&](const std::string&) { return ++asked <= maxDownloadNumber; }),
              "a (" + std::to_string(maxDownloadNumber) + ").zip");
}

TEST(DownloadNames, SizesAndProgress) {
    struct sizeCase {
        std::uint64_t bytes;
        std::string text;
    };
    const std::vector<sizeCase> cases = {
        {0, "0 bytes"},          {1, "1 byte"},           {999, "999 bytes"},
        {1000, "1.0 kB"},        {1536, "1.5 kB"},        {999949, "999.9 kB"},
        {999950, "1.0 MB"},      {12'345'678, "12.3 MB"}, {5'000'000'000, "5.0 GB"},
        {UINT64_MAX, "18.4 EB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(sizeText(c.bytes), c.text);
    }
    EXPECT_EQ(progressText(1'500'000, 3'000'000), "1.5 MB of 3.0 MB");
    EXPECT_EQ(progressText(2048, 0), "2.0 kB");
}

}  // namespace
