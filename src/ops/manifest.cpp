/*
 * Turns a Manifest into tab-separated text and back. Writing builds the whole text in memory, puts
 * it in a temporary file and renames that into place; reading goes line by line, four fixed lines
 * first, then entries, then kept blobs, and stops at the first line that does not fit. Both
 * directions share the header and column constants and the field order, so a change to a column
 * must be made in the writer and the reader together. Digests and blob names are checked while
 * reading, because callers build paths from them.
 */
#include "ops/manifest.h"

#include "ops/db_client.h"
#include "platform/system/descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace ops {

namespace {

constexpr const char* kHeader = "# varnelo backup 2";
// Written before kept blobs were backed up; read as a backup without them.
constexpr const char* kFirstHeader = "# varnelo backup 1";
constexpr const char* kColumns = "file_id\tlink\tpath\tsha256\tsize\tdigest\tstate\tsource";
constexpr const char* kKeptColumns =
    "blob\tkind\tfile_id\tversion_id\tsha256\tsize\tdigest\tstate\tsource";

// Empty fields are kept, so positions stay fixed: "a\t\tb" gives three fields and an empty line
// gives one. For the last field `at` is npos, and substr cuts the oversized count to what is left.
std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::string::size_type from = 0;
    for (;;) {
        const auto at = line.find(sep, from);
        out.push_back(line.substr(from, at - from));
        if (at == std::string::npos) return out;
        from = at + 1;
    }
}

// Lowercase digits only, as digestHex results are compared and used as file names; a slash or a
// dot cannot pass.
bool hexDigest(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool blobName(const std::string& s) {
    return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The whole text must be one number that fits T: "", "12x" and "+5" fail. "-1" passes for the
// signed sizes, where it means none recorded, and fails for the unsigned dump size.
template <class T>
bool number(const std::string& text, T& out) {
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

// The backslash is escaped too; otherwise a path holding a backslash followed by "t" would come
// back with a tab.
std::string escapeField(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

// Works from left to right, each backslash taking the one character after it, so an escaped
// backslash followed by "t" gives a backslash and "t", not a tab. An unknown escape gives its
// character, and a lone backslash at the end stays.
std::string unescapeField(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char e = text[++i];
        out += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e;
    }
    return out;
}

bool writeManifest(const std::string& dir, const Manifest& m, std::string& error) {
    std::ostringstream text;
    text << kHeader << "\n# dump " << m.dumpName << " " << m.dumpSha256 << " " << m.dumpSize
         << "\n# whole " << (m.whole ? "yes" : "no") << "\n"
         << kColumns << "\n";
    for (const auto& e : m.entries) {
        text << e.id << '\t' << escapeField(e.link) << '\t' << escapeField(e.path) << '\t'
             << e.sha256 << '\t' << e.size << '\t' << (e.computed ? "computed" : "recorded") << '\t'
             << e.state << '\t' << (e.source ? e.source->text() : "-") << '\n';
    }
    text << kKeptColumns << "\n";
    for (const auto& k : m.kept) {
        text << k.blob << '\t' << (k.trash ? "trash" : "version") << '\t' << k.fileId << '\t'
             << k.versionId << '\t' << k.sha256 << '\t' << k.size << '\t'
             << (k.computed ? "computed" : "recorded") << '\t' << k.state << '\t'
             << (k.source ? k.source->text() : "-") << '\n';
    }
    const std::string target = dir + "/" + kManifestName;
    // The process id keeps two processes from writing into the same temporary file.
    const std::string temp = target + ".tmp-" + std::to_string(::getpid());
    platform::Descriptor fd(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    int err = 0;
    // The order matters, and the first failure skips the rest: the bytes are synced before the
    // rename, so that after a crash the final name cannot stand for contents that never reached
    // the disk.
    if (fd.fd() < 0 || !platform::writeAll(fd.fd(), text.str(), &err) || ::fsync(fd.fd()) != 0 ||
        fd.close() != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
        error = "cannot write " + target + ": " + ops::errnoText(err != 0 ? err : errno);
        ::unlink(temp.c_str());
        return false;
    }
    // The rename lasts through a crash only once the directory is synced. When this fails the
    // result is false although the new manifest is already in place.
    return syncDirectory(dir, error);
}

bool readManifest(const std::string& dir, Manifest& m, std::string& error) {
    const std::string path = dir + "/" + kManifestName;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "no backup in " + dir + " (" + path + " cannot be read)";
        return false;
    }
    // From here on a false return can leave `m` partly filled, so its contents count only when the
    // result is true.
    m = {};
    std::string line;
    const auto bad = [&](const std::string& why) {
        error = path + ": " + why;
        return false;
    };
    if (!std::getline(in, line) || (line != kHeader && line != kFirstHeader)) {
        return bad("not a backup manifest");
    }
    // Decides whether the second column line is looked for and, at the end, required.
    const bool withKept = line == kHeader;
    if (!std::getline(in, line)) return bad("no dump line");
    const auto dump = split(line, ' ');
    // Five fields: "#", "dump", name, digest, size. The name must be the one derived from the
    // digest, so the line cannot point at another file.
    if (dump.size() != 5 || dump[0] != "#" || dump[1] != "dump" || !hexDigest(dump[3]) ||
        !number(dump[4], m.dumpSize) || dump[2] != "catalogue-" + dump[3] + ".sql") {
        return bad("bad dump line");
    }
    m.dumpName = dump[2];
    m.dumpSha256 = dump[3];
    if (!std::getline(in, line) || (line != "# whole yes" && line != "# whole no")) {
        return bad("no whole line");
    }
    m.whole = line == "# whole yes";
    if (!std::getline(in, line) || line != kColumns) return bad("no column line");
    std::size_t lineNo = 4;
    bool keptPart = false;
    while (std::getline(in, line)) {
        ++lineNo;
        // Accepted once. In a version 1 manifest this line is read as an entry and refused, having
        // nine fields instead of eight.
        if (withKept && !keptPart && line == kKeptColumns) {
            keptPart = true;
            continue;
        }
        const auto f = split(line, '\t');
        if (keptPart) {
            KeptEntry k;
            if (f.size() != 9 || !blobName(f[0]) || (f[1] != "version" && f[1] != "trash") ||
                !number(f[2], k.fileId) || !number(f[3], k.versionId) || !number(f[5], k.size) ||
                (f[6] != "computed" && f[6] != "recorded")) {
                return bad("line " + std::to_string(lineNo) + " is not a kept blob");
            }
            k.blob = f[0];
            k.trash = f[1] == "trash";
            k.sha256 = f[4];
            k.computed = f[6] == "computed";
            k.state = f[7];
            if (f[8] != "-") k.source = FileIdentity::parse(f[8]);
            // Both names reach paths: the blob's under the storage root, the
            // digest's in the backup.
            if ((k.state == "ok" || !k.sha256.empty()) && !hexDigest(k.sha256)) {
                return bad("line " + std::to_string(lineNo) + " has no digest");
            }
            m.kept.push_back(std::move(k));
            continue;
        }
        ManifestEntry e;
        if (f.size() != 8 || !number(f[0], e.id) || !number(f[4], e.size) ||
            (f[5] != "computed" && f[5] != "recorded")) {
            return bad("line " + std::to_string(lineNo) + " is not an entry");
        }
        e.link = unescapeField(f[1]);
        e.path = unescapeField(f[2]);
        e.sha256 = f[3];
        e.computed = f[5] == "computed";
        e.state = f[6];
        // A source that does not parse is left empty, just like "-"; the entry itself still
        // counts.
        if (f[7] != "-") e.source = FileIdentity::parse(f[7]);
        // An object's name comes from here: nothing but a digest may reach
        // a path.
        if ((e.state == "ok" || !e.sha256.empty()) && !hexDigest(e.sha256)) {
            return bad("line " + std::to_string(lineNo) + " has no digest");
        }
        m.entries.push_back(std::move(e));
    }
    // writeManifest puts this line in even when there are no blobs, so its absence means the file
    // was cut short.
    if (withKept && !keptPart) return bad("no kept blobs' column line");
    return true;
}

}  // namespace ops
