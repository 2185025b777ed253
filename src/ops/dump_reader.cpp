/*
 * Reads the text of a mariadb-dump file without a database server and rebuilds the catalogue's
 * files and stored blobs from it. readDumpCatalogue picks out the INSERT statements of the tables
 * it needs and gives each to parseInsert, which walks the text with small readers that consume a
 * string_view from the front and calls back once per row. Rows are gathered by id first and joined
 * after the last line, so the order of tables in the dump does not matter. withoutDefiner stands
 * apart: it rewrites single dump lines that create triggers or routines.
 */
#include "ops/dump_reader.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>

namespace ops {

namespace {

bool consume(std::string_view& s, std::string_view prefix) {
    // substr shortens to what is left, so a prefix longer than the text simply fails to match.
    // Nothing is consumed on a mismatch, which lets callers try one alternative after another.
    if (s.substr(0, prefix.size()) != prefix) return false;
    s.remove_prefix(prefix.size());
    return true;
}

void skipBlanks(std::string_view& s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) {
        s.remove_prefix(1);
    }
}

// `name` with `` standing for one backquote.
bool quotedName(std::string_view& s, std::string& out) {
    // Only a closing backquote ends the name with true; text that runs out first gives false, with
    // s already partly consumed, so callers give up or go back to their own copy.
    if (!consume(s, "`")) return false;
    out.clear();
    while (!s.empty()) {
        const char c = s.front();
        s.remove_prefix(1);
        if (c != '`') {
            out += c;
        } else if (!s.empty() && s.front() == '`') {
            out += '`';
            s.remove_prefix(1);
        } else {
            return true;
        }
    }
    return false;
}

// '...' with the escapes mariadb-dump writes.
bool quotedString(std::string_view& s, std::string& out) {
    if (!consume(s, "'")) return false;
    out.clear();
    while (!s.empty()) {
        const char c = s.front();
        s.remove_prefix(1);
        if (c == '\'') {
            // A doubled quote stands for one, so 'it''s' reads as it's; a single quote ends the
            // string.
            if (!s.empty() && s.front() == '\'') {
                out += '\'';
                s.remove_prefix(1);
                continue;
            }
            return true;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash with nothing after it means the text was cut off inside the string.
        if (s.empty()) return false;
        const char e = s.front();
        s.remove_prefix(1);
        switch (e) {
            case '0':
                out += '\0';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'b':
                out += '\b';
                break;
            case 'Z':
                out += '\x1a';
                break;
            default:
                out += e;  // \\ \' \" and anything else stand for themselves
        }
    }
    return false;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool value(std::string_view& s, std::optional<std::string>& out) {
    skipBlanks(s);
    // Only the bare word is SQL NULL. A quoted 'NULL' starts with a quote, misses this test and is
    // read as text.
    if (consume(s, "NULL")) {
        out.reset();
        return true;
    }
    std::string text;
    // The result is ignored because the marker is optional; the value after it is read the same
    // way with or without it.
    consume(s, "_binary ");
    if (!s.empty() && s.front() == '\'') {
        if (!quotedString(s, text)) return false;
        out = std::move(text);
        return true;
    }
    if (consume(s, "0x")) {
        // Two digits make one byte: 0x2F gives 2 * 16 + 15 = 47, a slash. An odd last digit stays
        // in the text, and parseInsert then fails on it, as it expects a comma or closing
        // parenthesis there.
        while (s.size() >= 2 && hexValue(s[0]) >= 0 && hexValue(s[1]) >= 0) {
            text += static_cast<char>(hexValue(s[0]) * 16 + hexValue(s[1]));
            s.remove_prefix(2);
        }
        out = std::move(text);
        return true;
    }
    // A number as written.
    const auto end = std::find_if(s.begin(), s.end(), [](char c) {
        return !((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' ||
                 c == 'E');
    });
    const auto length = static_cast<std::size_t>(end - s.begin());
    // No number character at all means an unknown kind of value, which fails the statement. The
    // characters are only collected here; whether they form an integer is decided later by number.
    if (length == 0) return false;
    out = std::string(s.substr(0, length));
    s.remove_prefix(length);
    return true;
}

std::optional<std::int64_t> number(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::int64_t n = 0;
    const char* end = text->data() + text->size();
    const auto [ptr, ec] = std::from_chars(text->data(), end, n);
    // The whole text must be an integer that fits 64 bits, so "12" passes while "1.5", "+3", an
    // empty text or an overflow gives nullopt.
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return n;
}

// Where each wanted column sits in a statement's column list.
std::vector<std::size_t> positions(const std::vector<std::string>& columns,
                                   std::initializer_list<std::string_view> wanted) {
    std::vector<std::size_t> out;
    for (const auto name : wanted) {
        const auto it = std::find(columns.begin(), columns.end(), name);
        // A missing column gets the index one past the end. As parseInsert requires as many values
        // as columns, that index is outside every row and the caller reads the column as NULL.
        out.push_back(it == columns.end() ? columns.size()
                                          : static_cast<std::size_t>(it - columns.begin()));
    }
    return out;
}

}  // namespace

bool parseInsert(std::string_view line, std::string& table, std::vector<std::string>& columns,
                 const std::function<void(const DumpRow&)>& row) {
    if (!consume(line, "INSERT INTO ") || !quotedName(line, table)) return false;
    skipBlanks(line);
    if (!consume(line, "(")) return false;
    // The column list is complete before the first call of row, so the callback may look up
    // positions in it.
    columns.clear();
    for (;;) {
        std::string name;
        skipBlanks(line);
        if (!quotedName(line, name)) return false;
        columns.push_back(std::move(name));
        skipBlanks(line);
        if (consume(line, ")")) break;
        if (!consume(line, ",")) return false;
    }
    skipBlanks(line);
    if (!consume(line, "VALUES")) return false;
    DumpRow values;
    for (;;) {
        skipBlanks(line);
        if (!consume(line, "(")) return false;
        values.clear();
        for (;;) {
            std::optional<std::string> v;
            if (!value(line, v)) return false;
            values.push_back(std::move(v));
            skipBlanks(line);
            if (consume(line, ")")) break;
            if (!consume(line, ",")) return false;
        }
        // A row of another length would shift values under the wrong names, so it fails before the
        // callback sees it. Rows handed over earlier are not taken back: on false, the caller must
        // discard what it collected.
        if (values.size() != columns.size()) return false;
        row(values);
        skipBlanks(line);
        if (consume(line, ";")) return true;
        if (!consume(line, ",")) return false;
    }
}

bool readDumpCatalogue(const std::string& dumpPath, DumpCatalogue& out, std::string& error) {
    std::ifstream in(dumpPath, std::ios::binary);
    if (!in) {
        error = "cannot read " + dumpPath;
        return false;
    }
    out = {};
    std::map<std::int64_t, DumpEntry> entries;
    std::map<std::int64_t, std::pair<std::string, std::int64_t>> digests;
    std::vector<DumpBlob> blobs;
    std::string line;
    std::string table;
    std::vector<std::string> columns;
    bool bad = false;
    while (std::getline(in, line)) {
        // Noted from the table's definition rather than its rows, so a dump with an empty digest
        // table differs from one without the table. The closing backquote and space keep longer
        // table names from matching.
        if (line.rfind("CREATE TABLE `file_digests` ", 0) == 0) out.digestTable = true;
        const bool files = line.rfind("INSERT INTO `files` ", 0) == 0;
        const bool digestRows = line.rfind("INSERT INTO `file_digests` ", 0) == 0;
        const bool versionRows = line.rfind("INSERT INTO `file_versions` ", 0) == 0;
        const bool trashRows = line.rfind("INSERT INTO `trash` ", 0) == 0;
        if (!files && !digestRows && !versionRows && !trashRows) continue;
        // One row a line: a line break inside a value is written as \n, so
        // the statement ends with the first line that ends with ";".
        std::string more;
        while (!line.empty() && line.back() != ';' && std::getline(in, more)) {
            line += '\n';
            line += more;
        }
        std::vector<std::size_t> at;
        const bool parsed = parseInsert(line, table, columns, [&](const DumpRow& row) {
            // Worked out once per statement, at its first row, since the column list is the same
            // for all its rows. The order of names here fixes the numbers passed to column below.
            if (at.empty()) {
                at = files         ? positions(columns, {"id", "path", "link"})
                     : digestRows  ? positions(columns, {"file_id", "sha256", "size"})
                     : versionRows ? positions(columns, {"file_id", "blob", "sha256", "size", "id"})
                                   : positions(columns, {"file_id", "blob", "sha256", "size"});
            }
            const auto column = [&](std::size_t i) -> const std::optional<std::string>& {
                static const std::optional<std::string> kNone;
                return at[i] < row.size() ? row[at[i]] : kNone;
            };
            if (versionRows || trashRows) {
                const auto fileId = number(column(0));
                // Only file_versions rows have a fifth position to look up. Trash rows take 0
                // instead, which also lets them pass the check for a missing version id.
                const auto versionId = versionRows ? number(column(4)) : std::int64_t{0};
                if (!fileId || !versionId || !column(1)) {
                    // The callback cannot stop parseInsert, so it skips the row and leaves a flag
                    // that is tested once the statement is done.
                    bad = true;
                    return;
                }
                DumpBlob b;
                b.blob = *column(1);
                b.trash = trashRows;
                b.fileId = *fileId;
                b.versionId = *versionId;
                // A NULL or absent digest becomes an empty string, and a size that is NULL, absent
                // or not an integer becomes -1.
                b.sha256 = column(2).value_or("");
                b.size = number(column(3)).value_or(-1);
                blobs.push_back(std::move(b));
                return;
            }
            const auto id = number(column(0));
            if (!id || !column(1)) {
                bad = true;
                return;
            }
            if (files) {
                DumpEntry e;
                e.id = *id;
                e.path = *column(1);
                e.link = column(2).value_or("");
                entries[e.id] = std::move(e);
            } else {
                digests[*id] = {*column(1), number(column(2)).value_or(-1)};
            }
        });
        // A statement cut off by the end of the dump also lands here, because parseInsert succeeds
        // only on reaching the semicolon.
        if (!parsed || bad) {
            error = "cannot read the rows of `" + table + "` in " + dumpPath;
            return false;
        }
    }
    // The loop ends the same way at end of file and on a read error; bad() tells the error apart,
    // so a partly read dump is not returned as whole.
    if (in.bad()) {
        error = "cannot read " + dumpPath;
        return false;
    }
    out.entries.reserve(entries.size());
    // The map yields entries in ascending id order. Digest rows whose id matches no file are
    // dropped, and files without a digest row keep the defaults of DumpEntry.
    for (auto& [id, e] : entries) {
        if (const auto d = digests.find(id); d != digests.end()) {
            e.sha256 = d->second.first;
            e.size = d->second.second;
        }
        out.entries.push_back(std::move(e));
    }
    // Sorted by blob name, with repeated names kept side by side; the order among equal names is
    // not fixed.
    std::sort(blobs.begin(), blobs.end(),
              [](const DumpBlob& a, const DumpBlob& b) { return a.blob < b.blob; });
    out.blobs = std::move(blobs);
    return true;
}

std::string withoutDefiner(std::string_view line) {
    // Triggers: /*!50003 CREATE*/ /*!50017 DEFINER=`u`@`h`*/ /*!50003 TRIGGER ...
    // Routines: CREATE DEFINER=`u`@`h` PROCEDURE ...
    std::string_view rest = line;
    // Each branch puts back the opening words without the clause. A statement with no DEFINER
    // takes the account that runs it as definer, so the dump can load where the old account does
    // not exist.
    std::string head;
    if (consume(rest, "/*!50003 CREATE*/ /*!50017 DEFINER=")) {
        head = "/*!50003 CREATE*/ ";
    } else if (consume(rest, "CREATE DEFINER=")) {
        head = "CREATE ";
    } else {
        return std::string(line);
    }
    std::string user;
    std::string host;
    // On any mismatch the untouched line is returned, since only the copy in rest was consumed.
    if (!quotedName(rest, user) || !consume(rest, "@") || !quotedName(rest, host)) {
        return std::string(line);
    }
    // In the trigger form the clause sits in its own version comment, whose end must go with it.
    // The space dropped next is the one head already ends with: CREATE DEFINER=`u`@`h` PROCEDURE
    // becomes CREATE PROCEDURE.
    if (head.front() == '/' && !consume(rest, "*/")) return std::string(line);
    if (!consume(rest, " ")) return std::string(line);
    return head + std::string(rest);
}

}  // namespace ops
