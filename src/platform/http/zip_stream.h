#pragma once

// A ZIP archive written while it is sent: libarchive's ZIP writer (stored or
// deflated, ZIP64 where an entry or the archive passes 4 GiB, UTF-8 names)
// straight into the answer's stream. Nothing is buffered beyond one read of
// a file and one chunk of the answer, whatever the files add up to.

#include "platform/http/http.h"

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

// The name an uploaded name gets inside an archive. Names are kept as
// uploaded except what would let an extractor write outside the folder it
// extracts into: backslashes become "/" (ZIP knows only forward slashes), a
// drive letter, leading slashes and "." or ".." components are dropped; and
// what an extractor could not write or should not: control characters (C0,
// DEL, C1) and bytes that are no UTF-8 become "_", and a component longer
// than 255 bytes is cut on a character boundary, keeping its extension, with
// "~" and 8 hex digits of a hash of the whole component before it.
std::string zipEntryName(std::string_view uploaded);

// Names already given inside one archive; a repeated one gets " (2)", " (3)"
// ... before its extension (cut further if a component would pass 255
// bytes). Compared without regard to ASCII case, since extracting on a
// case-insensitive file system would otherwise overwrite. A file never gets
// the name of a folder given before, nor a folder that of a file: the
// folder gets the number then.
class ZipNames {
public:
    // `name` itself when it is free, else the first free numbered variant.
    std::string claim(const std::string& name);

private:
    std::unordered_set<std::string> files_;
    std::unordered_set<std::string> folders_;
};

struct ZipFile {
    std::string name;  // the entry's name, unique in the archive
    std::string path;  // where the bytes are
};

// What goes into one archive. Files that cannot be opened when their turn
// comes are skipped and added to `skipped`; when anything was skipped, the
// archive ends with a text file `listName` saying what and why.
struct ZipPlan {
    std::vector<ZipFile> files;
    // Lines "name<TAB>reason" of entries left out before streaming began.
    std::vector<std::string> skipped;
    std::string listName;
    // 0: stored; 1 to 9: deflate at that level.
    int level = 0;
};

// Writes the archive to `out`; false when the client went away or a file
// changed size under the writer (the answer is then cut off, never closed
// as if complete).
bool streamZip(ZipPlan& plan, platform::BodyWriter& out);
