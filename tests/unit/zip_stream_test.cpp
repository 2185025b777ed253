// Archive names: what an extractor would make of a name, and how repeats
// are told apart.
#include "platform/http/zip_stream.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ZipNames, EntryNamesStayInsideTheExtractionFolder) {
    const struct {
        const char* uploaded;
        const char* entry;
    } cases[] = {
        {"report.pdf", "report.pdf"},
        {"docs/手册/安装 说明.txt", "docs/手册/安装 说明.txt"},
        {"D:\\Users\\x\\report.doc", "Users/x/report.doc"},
        {"/etc/passwd", "etc/passwd"},
        {"../../.bashrc", ".bashrc"},
        {"a/./b//c/../d", "a/b/c/d"},
        {"dir/", "dir"},
        {"..", "unnamed"},
        {"", "unnamed"},
        {".DS_Store", ".DS_Store"},
    };
    for (const auto& c : cases) EXPECT_EQ(zipEntryName(c.uploaded), c.entry) << c.uploaded;
}

TEST(ZipNames, RepeatsGetANumberBeforeTheExtension) {
    ZipNames names;
    const struct {
        const char* wanted;
        const char* given;
    } claims[] = {
        {"a.txt", "a.txt"},
        {"a.txt", "a (2).txt"},
        {"A.TXT", "A (3).TXT"},
        {"a (2).txt", "a (2) (2).txt"},
        {"dir/.env", "dir/.env"},
        {"dir/.env", "dir/.env (2)"},
        {"v1.2/readme", "v1.2/readme"},
        {"v1.2/readme", "v1.2/readme (2)"},
        {"x.tar.gz", "x.tar.gz"},
        {"x.tar.gz", "x.tar (2).gz"},
    };
    for (const auto& c : claims) EXPECT_EQ(names.claim(c.wanted), c.given) << c.wanted;
}

std::string times(std::size_t n, const std::string& piece) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// Whether `got` is `stem`, "~", 8 hex digits, then `extension`.
::testing::AssertionResult isCapped(const std::string& got, const std::string& stem,
                                    const std::string& extension) {
    const bool ok =
        got.size() == stem.size() + 9 + extension.size() &&
        got.compare(0, stem.size(), stem) == 0 && got[stem.size()] == '~' &&
        got.substr(stem.size() + 1, 8).find_first_not_of("0123456789abcdef") == std::string::npos &&
        got.compare(stem.size() + 9, std::string::npos, extension) == 0;
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << got.size() << " bytes: " << got;
}

// A component of up to 255 bytes is a name every extractor can write; past
// that, unzip skips the entry and Python's extractall gives up on the
// archive. The cut keeps whole characters and the extension.
TEST(ZipNames, ComponentsAtTheFileSystemsLimit) {
    const std::string a251 = times(251, "a");
    EXPECT_EQ(zipEntryName(a251 + ".txt"), a251 + ".txt");  // 255 bytes
    EXPECT_EQ(zipEntryName("a" + a251 + ".txt").size(), 255u);
    EXPECT_EQ(zipEntryName(times(250, "a") + ".txt"), times(250, "a") + ".txt");
    // 256 bytes: 242 + "~" + 8 + ".txt". The hash is 32-bit FNV-1a of the
    // whole component, so one name is cut the same way in every archive.
    EXPECT_EQ(zipEntryName(times(252, "a") + ".txt"), times(242, "a") + "~fa358017.txt");
    EXPECT_EQ(zipEntryName(times(85, "中") + ".txt"), times(80, "中") + "~10041986.txt");
    const struct {
        const char* what;
        std::string uploaded;
        std::string stem;
        std::string extension;
    } cases[] = {
        // 85 three-byte characters are 255 bytes: byte 242 would split one.
        {"three-byte characters", times(86, "中") + ".pdf", times(80, "中"), ".pdf"},
        {"four-byte characters, no extension", times(64, "😀"), times(61, "😀"), ""},
        {"an extension of 32 bytes is kept", times(250, "a") + "." + times(31, "b"),
         times(214, "a"), "." + times(31, "b")},
        {"a longer one is part of the name", times(250, "a") + "." + times(40, "b"),
         times(246, "a"), ""},
        {"a dot file has no extension", "." + times(300, "x"), "." + times(245, "x"), ""},
        {"a dot in the middle of a long name", "v1." + times(300, "y"), "v1." + times(243, "y"),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string got = zipEntryName(c.uploaded);
        EXPECT_TRUE(isCapped(got, c.stem, c.extension));
        EXPECT_LE(got.size(), 255u);
    }
    // Folders are components too.
    const std::string nested = zipEntryName("docs/" + times(300, "d") + "/f.txt");
    EXPECT_EQ(nested.substr(0, 5), "docs/");
    EXPECT_TRUE(isCapped(nested.substr(5, 255), times(246, "d"), ""));
    EXPECT_EQ(nested.substr(260), "/f.txt");
    // Two long names alike in their first 255 bytes stay two names.
    const std::string shared = times(300, "p");
    EXPECT_NE(zipEntryName(shared + "1.txt"), zipEntryName(shared + "2.txt"));
    EXPECT_NE(zipEntryName("d/" + shared + "1/x"), zipEntryName("d/" + shared + "2/x"));
}

TEST(ZipNames, ControlCharactersAndBytesThatAreNoUtf8BecomeUnderscores) {
    const struct {
        std::string uploaded;
        std::string entry;
    } cases[] = {
        {std::string("a\0b.txt", 7), "a_b.txt"},
        {"tab\there\nnew\rline.txt", "tab_here_new_line.txt"},
        {"\x1b[31mred\x1b[0m.txt", "_[31mred_[0m.txt"},
        {"del\x7f.txt", "del_.txt"},
        // C1: U+0080 and U+009F; U+00A0 (no-break space) is printable.
        {"c1\xc2\x80\xc2\x9f\xc2\xa0.txt", "c1__\xc2\xa0.txt"},
        {"\xff\xfe.txt", "__.txt"},
        // An overlong "/" is no separator, and no character.
        {"a\xc0\xaf"
         "b",
         "a__b"},
        {"sur\xed\xa0\x80.txt", "sur___.txt"},
        {"cut\xe4\xb8", "cut__"},
        {"..\x01/../x", ".._/x"},
        {"\x01", "_"},
        {"名前\x07/报告.pdf", "名前_/报告.pdf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zipEntryName(c.uploaded), c.entry) << ::testing::PrintToString(c.uploaded);
    }
}

// Numbers for repeats are added to the final, cut names and keep them
// within the limit; a cut name an entry happens to have already is a repeat
// like any other; and no file takes a folder's name or the other way round.
TEST(ZipNames, RepeatsOfCutNamesAndOfFoldersStayDistinctAndShort) {
    ZipNames names;
    const std::string full = times(251, "a") + ".txt";
    EXPECT_EQ(names.claim(full), full);
    EXPECT_EQ(names.claim(full), times(247, "a") + " (2).txt");
    const std::string emoji = times(62, "😀") + ".bin";  // 252 bytes
    EXPECT_EQ(names.claim(emoji), emoji);
    EXPECT_EQ(names.claim(emoji), times(61, "😀") + " (2).bin");
    const std::string cut = zipEntryName(times(300, "c") + ".txt");
    EXPECT_EQ(names.claim(cut), cut);
    EXPECT_EQ(names.claim(cut), cut.substr(0, 247) + " (2).txt");
    // A huge "extension" is no place for the number.
    const std::string dotted = "a." + times(253, "e");
    EXPECT_EQ(names.claim(dotted), dotted);
    EXPECT_EQ(names.claim(dotted), "a." + times(249, "e") + " (2)");

    const struct {
        const char* wanted;
        const char* given;
    } claims[] = {
        {"docs", "docs"},
        {"docs/a.txt", "docs (2)/a.txt"},
        {"DOCS/b.txt", "DOCS (2)/b.txt"},
        {"docs (2)", "docs (2) (2)"},
        {"x/y/z.txt", "x/y/z.txt"},
        {"x/y", "x/y (2)"},
        {"X", "X (2)"},
        {"x/y/z.txt", "x/y/z (2).txt"},
    };
    for (const auto& c : claims) EXPECT_EQ(names.claim(c.wanted), c.given) << c.wanted;
}

}  // namespace
