/*
 * Checks three ways to find a content type: by file extension, from the text of a mime.types file,
 * and by the leading bytes of the data. One test depends on the host's own table and skips itself
 * when that is not readable; the others carry their input in the source.
 */
#include "platform/codec/mime.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(MimeTest, BuiltInTypesByExtension) {
    struct Case {
        const char* name;
        const char* type;
    };
    // Only the part after the last dot counts, in any letter case: app.js.map is looked up as map,
    // site.CSS as css. A dot in a directory name, as in dir.d/file, gives no extension, and an
    // unknown extension yields an empty string.
    const Case cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"old.htm", "text/html; charset=utf-8"},
        {"html/css/site.CSS", "text/css; charset=utf-8"},
        {"js/app.js", "text/javascript; charset=utf-8"},
        {"mod.mjs", "text/javascript; charset=utf-8"},
        {"app.js.map", "application/json"},
        {"data.json", "application/json"},
        {"logo.svg", "image/svg+xml"},
        {"a.png", "image/png"},
        {"a.JPG", "image/jpeg"},
        {"a.jpeg", "image/jpeg"},
        {"a.gif", "image/gif"},
        {"a.webp", "image/webp"},
        {"a.avif", "image/avif"},
        {"favicon.ico", "image/x-icon"},
        {"m.wasm", "application/wasm"},
        {"doc.pdf", "application/pdf"},
        {"readme.txt", "text/plain; charset=utf-8"},
        {"feed.xml", "text/xml; charset=utf-8"},
        {"f.woff", "font/woff"},
        {"f.woff2", "font/woff2"},
        // No extension to go by.
        {"README", ""},
        {"dir.d/file", ""},
        {"trailing.", ""},
        {"", ""},
        {"a.zzqqxy", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::typeByExtension(c.name), c.type) << c.name;
}

TEST(MimeTest, SystemTableFillsTheRest) {
    if (access("/etc/mime.types", R_OK) != 0) GTEST_SKIP() << "no /etc/mime.types on this host";
    EXPECT_EQ(platform::typeByExtension("a.zip"), "application/zip");
    EXPECT_EQ(platform::typeByExtension("a.CSV"), "text/csv; charset=utf-8");
}

TEST(MimeTest, ParsesMimeTypesFiles) {
    // The first type listed for an extension wins, so dup stays application/first. A type without
    // a slash and a type without extensions add nothing, extensions are lowered (CSVX to csvx),
    // and text types gain the charset.
    const auto types = platform::parseMimeTypes(
        "# comment line\n"
        "application/zip\t\tzip\n"
        "text/csv   csv   CSVX # trailing comment\n"
        "application/first  dup\n"
        "application/second dup\n"
        "no-slash  bad\n"
        "application/empty\n"
        "\n");
    const std::unordered_map<std::string, std::string> expected = {
        {"zip", "application/zip"},
        {"csv", "text/csv; charset=utf-8"},
        {"csvx", "text/csv; charset=utf-8"},
        {"dup", "application/first"},
    };
    // Whole maps are compared, so an extra entry for bad would fail the test as surely as a
    // missing zip.
    EXPECT_EQ(types, expected);
}

TEST(MimeTest, SniffsByFirstBytes) {
    struct Case {
        // A std::string, because many samples hold NUL bytes that would end a C string.
        std::string data;
        const char* type;
    };
    // The major brand is isom, and only the last brand begins with mp4, which is enough. The
    // leading length covers the whole sample: hex 18 is 24 bytes, 4 + 8 + 4 + 8.
    const std::string mp4 = "\x00\x00\x00\x18"s + "ftypisom" + "\x00\x00\x02\x00"s + "isommp41";
    const std::string mp4Major = "\x00\x00\x00\x10"s + "ftypmp42" + "\x00\x00\x00\x00"s;
    // The same shape with isom alone: without a brand starting with mp4 the data counts as plain
    // binary.
    const std::string notMp4 = "\x00\x00\x00\x14"s + "ftypisom" + "\x00\x00\x02\x00"s + "isom";
    // The letters LP sit at offset 34, behind filler, so they must be found by position and not at
    // the start.
    const std::string eot = std::string(34, '\x01') + "LP" + std::string(10, '\x02');
    // Some literals are split because a hex escape takes in the hex digits after it: \x10 followed
    // directly by AIFF would swallow the A. The s suffix applies to the joined literal and keeps
    // its NUL bytes. An html tag cut off before its end is plain text, as is htmlx. In the last
    // two rows a NUL at index 512 goes unseen, while \x01 at index 511 still makes the data
    // binary.
    const Case cases[] = {
        // Markup, after optional leading white space, in any letter case.
        {"<!DOCTYPE html><html>", "text/html; charset=utf-8"},
        {" \t\r\n<HtMl lang=en>", "text/html; charset=utf-8"},
        {"<p>hello</p>", "text/html; charset=utf-8"},
        {"<!-- note -->", "text/html; charset=utf-8"},
        {"<body>", "text/html; charset=utf-8"},
        {"<script>", "text/html; charset=utf-8"},
        {"<htmlx>", "text/plain; charset=utf-8"},
        {"<html", "text/plain; charset=utf-8"},
        {"\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        // Documents and byte-order marks.
        {"%PDF-1.7\n", "application/pdf"},
        {"%!PS-Adobe-3.0", "application/postscript"},
        {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
        {"\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
        {"\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
        // Images.
        {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
        {"\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
        {"BM\x10\x00", "image/bmp"},
        {"GIF87a...", "image/gif"},
        {"GIF89a...", "image/gif"},
        {"RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
        {"\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
        {"\xFF\xD8\xFF\xE0", "image/jpeg"},
        // Audio and video.
        {"FORM\x00\x00\x00\x10"
         "AIFFCOMM"s,
         "audio/aiff"},
        {"ID3\x03\x00", "audio/mpeg"},
        {"OggS\x00\x02"s, "application/ogg"},
        {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
        {"RIFF\x10\x00\x00\x00"
         "AVI LIST"s,
         "video/avi"},
        {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
        {mp4, "video/mp4"},
        {mp4Major, "video/mp4"},
        {notMp4, "application/octet-stream"},
        {"\x1A\x45\xDF\xA3\x01", "video/webm"},
        // Fonts.
        {eot, "application/vnd.ms-fontobject"},
        {"\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
        {"OTTO\x00\x0A"s, "font/otf"},
        {"ttcf\x00\x01"s, "font/collection"},
        {"wOFF\x00\x01"s, "font/woff"},
        {"wOF2\x00\x01"s, "font/woff2"},
        // Archives and wasm.
        {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
        {"PK\x03\x04\x14\x00"s, "application/zip"},
        {"Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
        {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
        {"\x00"
         "asm\x01\x00\x00\x00"s,
         "application/wasm"},
        // Text or binary.
        {"", "text/plain; charset=utf-8"},
        {"hello, world\n\ttabbed\r\n\x0C", "text/plain; charset=utf-8"},
        {"\x1B[1mbold\x1B[0m", "text/plain; charset=utf-8"},
        {"中文内容", "text/plain; charset=utf-8"},
        {"text\x00with a NUL"s, "application/octet-stream"},
        {"\x01\x02\x03", "application/octet-stream"},
        {"\x7F"
         "ELF\x02\x01\x01\x00"s,
         "application/octet-stream"},
        // Only the first 512 bytes count.
        {std::string(512, 'a') + "\x00\x01"s, "text/plain; charset=utf-8"},
        {std::string(511, 'a') + "\x01", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        // Only 40 bytes are printed, since the last samples run past 500.
        EXPECT_EQ(platform::sniffContentType(c.data), c.type)
            << testing::PrintToString(c.data.substr(0, 40));
    }
}

}  // namespace
