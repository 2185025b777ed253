#pragma once

// Reads the catalogue out of a dump written by mariadb-dump with
// --complete-insert: the entries of `files` with their stored paths, the
// digests of `file_digests`, and the kept blobs of `file_versions` and
// `trash`. The dump is the truth a backup is checked
// against, so nothing here asks the live database.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ops {

// One row of an INSERT: each value as its text (strings unescaped), or
// nothing for NULL.
using DumpRow = std::vector<std::optional<std::string>>;

// Parses one "INSERT INTO `table` (`col`, ...) VALUES (...),(...);" line,
// calling `row` for each row. False when the line is not such a statement or
// a value cannot be read; rows before the fault may have been delivered.
bool parseInsert(std::string_view line, std::string& table, std::vector<std::string>& columns,
                 const std::function<void(const DumpRow&)>& row);

struct DumpEntry {
    std::int64_t id = 0;
    std::string path;
    std::string link;
    std::string sha256;  // empty when the catalogue recorded none
    std::int64_t size = -1;
};

// A blob of `.kept/` a version or a trashed entry names.
struct DumpBlob {
    std::string blob;
    bool trash = false;
    std::int64_t fileId = 0;
    std::int64_t versionId = 0;  // 0 for a trashed entry
    std::string sha256;          // empty when the catalogue recorded none
    std::int64_t size = -1;
};

struct DumpCatalogue {
    std::vector<DumpEntry> entries;  // by id
    std::vector<DumpBlob> blobs;     // by blob
    bool digestTable = false;        // the dump holds the file_digests table
};

// Reads `dumpPath`. False, with the reason in `error`, when it cannot be
// read or an INSERT of these tables cannot be parsed.
bool readDumpCatalogue(const std::string& dumpPath, DumpCatalogue& out, std::string& error);

// A line of a dump with the DEFINER clause of a trigger or routine removed,
// so that the account loading it becomes their owner (naming another
// definer needs a privilege the service's account does not have). Any
// other line comes back unchanged: rows are never touched.
std::string withoutDefiner(std::string_view line);

}  // namespace ops
