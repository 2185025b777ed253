/*
 * Holds a running service's storage directory against its catalogue tables and returns each
 * disagreement as a line of text. storageProblems drives the pass: it waits for leftovers to
 * clear, runs the binary's own verify command, compares catalogue rows with the bytes on disk in
 * both directions, and last downloads the stored uploads over HTTP. The helpers share no state and
 * read the disk or the tables afresh on each call. Problems accumulate instead of stopping the
 * pass, except that unreadable files rows end it early.
 */
#include "reliability/storage_invariants.h"

#include "platform/codec/crypto.h"
#include "reliability/reliability_support.h"
#include "support/api.h"
#include "support/database.h"

#include <openssl/evp.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

namespace reliability {

namespace fs = std::filesystem;

namespace {

// Takes two digits at a time, so "6162" gives "ab". An odd last digit is ignored, and a pair that
// does not begin as a number makes std::stoi throw.
std::string unhex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// An empty sha256 means that no digest is recorded, and storageProblems then checks only that the
// file is there.
struct Entry {
    std::string id;
    std::string name;
    fs::path file;  // absolute
    std::string sha256;
};

// The catalogue as its tables hold it, read as root beside the service.
bool catalogueEntries(const std::string& dir, const fs::path& workDir, std::vector<Entry>& out,
                      std::string& error) {
    // Paths and names travel as HEX because the rows are split at whitespace below; a name with a
    // space or a newline would otherwise spread over several fields. The "-" keeps the fourth
    // field present when there is no digest.
    std::string rows;
    // Digests are an optional part of a catalogue; without them only the
    // files are checked.
    if (!testing_support::runSql(dir,
                                 "SELECT f.id, CONCAT('x', HEX(f.path)), CONCAT('x', HEX(f.name)), "
                                 "COALESCE(d.sha256, '-') "
                                 "FROM files f LEFT JOIN file_digests d ON d.file_id = f.id "
                                 "ORDER BY f.id",
                                 &rows) &&
        !testing_support::runSql(dir,
                                 "SELECT id, CONCAT('x', HEX(path)), CONCAT('x', HEX(name)), '-' "
                                 "FROM files ORDER BY id",
                                 &rows)) {
        error = "cannot read the catalogue in " + dir;
        return false;
    }
    std::istringstream lines(rows);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        Entry e;
        std::string path;
        std::string name;
        if (!(fields >> e.id >> path >> name >> e.sha256)) continue;
        if (e.sha256 == "-") e.sha256.clear();
        // Each hexadecimal text comes after an "x", so an empty one is still a field.
        e.name = unhex(name.substr(1));
        // Normalised so that it compares equal to the paths storageProblems meets on its directory
        // walk, which are normalised the same way.
        e.file = (workDir / unhex(path.substr(1))).lexically_normal();
        out.push_back(std::move(e));
    }
    return true;
}

// The digest is returned whether or not the file could be read, so callers must look at readable
// before they trust it. readable needs a regular file whose size equals the number of bytes just
// read, which also turns down a short read.
std::string fileSha256(const fs::path& path, bool& readable) {
    const std::string bytes = testing_support::readFile(path);
    std::error_code ec;
    readable = fs::is_regular_file(path, ec) && fs::file_size(path, ec) == bytes.size() && !ec;
    return sha256Hex(bytes);
}

// A resumable upload's state file, as the store writes it: "key value"
// lines. Only whether it is finished, and how far it got, matter here.
struct TusState {
    bool finished = false;
    std::uint64_t length = 0;
    std::uint64_t offset = 0;
};

// Reading stops at the "end" line. A key that does not occur keeps its default, so a text without
// any of the three reads as unfinished, 0 of 0 bytes.
TusState readTusState(const fs::path& path) {
    TusState state;
    std::istringstream lines(testing_support::readFile(path));
    for (std::string line; std::getline(lines, line) && line != "end";) {
        const std::string key = line.substr(0, line.find(' '));
        // For "offset 512" the key has 6 characters and the value starts at 7. On a line without a
        // space the key is the whole line; std::min then yields an empty value where substr would
        // throw past the end.
        const std::string value = line.substr(std::min(line.size(), key.size() + 1));
        if (key == "finished") state.finished = value == "1";
        if (key == "length") state.length = std::strtoull(value.c_str(), nullptr, 10);
        if (key == "offset") state.offset = std::strtoull(value.c_str(), nullptr, 10);
    }
    return state;
}

constexpr const char* kKept = ".kept";

// Exactly 32 lower-case digits; upper case is refused. Upload ids and blob names are both held to
// this form.
bool hexId(std::string_view text) {
    return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

// Brings old versions and trashed entries into one shape. A trash row has no id of its own in the
// query, so its file_id fills both id and fileId. ok, which may be null, tells a failed query from
// tables that are merely empty.
std::vector<KeptRow> keptRows(const std::string& catalogueDir, bool* ok) {
    std::vector<KeptRow> out;
    std::string rows;
    // NULLs are replaced by "-" and -1 so that each row keeps its six fields for the split below.
    // Descending order on the first column puts 'v' rows before 't' rows.
    const bool read = testing_support::runSql(
        catalogueDir,
        "SELECT 'v', id, file_id, `blob`, COALESCE(sha256, '-'), COALESCE(CAST(size AS SIGNED), "
        "-1) FROM file_versions "
        "UNION ALL SELECT 't', file_id, file_id, `blob`, COALESCE(sha256, '-'), "
        "COALESCE(CAST(size AS SIGNED), -1) FROM trash ORDER BY 1 DESC, 2",
        &rows);
    if (ok != nullptr) *ok = read;
    if (!read) return out;
    std::istringstream lines(rows);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        KeptRow row;
        std::string kind;
        if (!(fields >> kind >> row.id >> row.fileId >> row.blob >> row.sha256 >> row.size)) {
            continue;
        }
        // A successful >> never leaves the string empty, so front() has a character to return.
        row.kind = kind.front();
        if (row.sha256 == "-") row.sha256.clear();
        out.push_back(std::move(row));
    }
    return out;
}

// Lists whatever lies in the kept folder, blob or not; storageProblems does the sorting out. A
// folder that is absent gives an empty list, because the error code ends the loop instead of
// throwing.
std::vector<std::string> keptFiles(const fs::path& storageRoot) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(storageRoot / kKept, ec), end; !ec && it != end;
         it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    // Directory iteration has no specified order; sorting keeps the reports the same from run to
    // run.
    std::sort(names.begin(), names.end());
    return names;
}

std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
        // This text cannot equal a digest in hexadecimal, so a failed hash shows up as a mismatch
        // when compared with a recorded one.
        return "<sha256 failed>";
    }
    return platform::toHex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// The link is built from the name alone, without asking the catalogue: its last segment is the MD5
// of the name, so the name must be exactly the one the upload was stored under.
std::string downloadLinkOf(const std::string& name) {
    return std::string("/") + testing_support::kDownloadPrefix + "/" +
           testing_support::currentYearHash() + "/" + platform::md5Hex(name);
}

VerifyRun runVerify(const fs::path& dir) {
    VerifyRun run;
    // The && keeps verify from running in some other directory when cd fails, and 2>&1 puts error
    // messages into the same output that storageProblems reports.
    const std::string command =
        "cd '" + dir.string() + "' && '" + VARNELO_BINARY + "' verify --rate 0 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) run.output.append(buf, n);
    // The output is read to its end first, since a child still writing would otherwise be cut off.
    // pclose returns a wait status, not an exit code, hence the macros; an end other than a normal
    // exit becomes -1.
    const int rc = ::pclose(pipe);
    run.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return run;
}

// Looks only at names in the storage root that begin with a dot and gives a reason for each one
// that should be gone. All names are collected before any is judged, because an upload's bytes and
// its state file are judged by whether the other is present.
std::vector<std::string> commitLeftovers(const fs::path& storageRoot) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(storageRoot, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.front() == '.') names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    const std::set<std::string> present(names.begin(), names.end());
    const std::string tus = ".tus-";
    std::vector<std::string> left;
    for (const std::string& name : names) {
        // Kept bytes are meant to stay: storageProblems holds them to their rows.
        if (name == kKept) continue;
        if (fs::is_directory(storageRoot / name, ec)) {
            // A directory of the service's own may stay; what is in it may not.
            for (fs::recursive_directory_iterator it(storageRoot / name, ec), end; !ec && it != end;
                 it.increment(ec)) {
                if (!it->is_directory()) {
                    left.push_back(fs::relative(it->path(), storageRoot).string() +
                                   ": left in a directory of the storage root");
                }
            }
            continue;
        }
        if (name.rfind(tus, 0) != 0) {
            // A staging file, a commit's record, or anything else.
            left.push_back(name + ": not a live upload's file");
            continue;
        }
        // For ".tus-<id>.state" rest is "<id>.state", which splits into the id and ".state".
        // Without a dot find returns npos, so the id is all of rest and the suffix is empty: that
        // is the file of bytes.
        const std::string rest = name.substr(tus.size());
        const std::string id = rest.substr(0, rest.find('.'));
        const std::string suffix = rest.substr(id.size());
        if (!hexId(id)) {
            left.push_back(name + ": not a resumable upload's name");
        } else if (suffix.empty()) {
            if (present.count(name + ".state") == 0) {
                left.push_back(name + ": resumable upload's bytes without their state");
            }
        } else if (suffix == ".state") {
            const TusState state = readTusState(storageRoot / name);
            const bool bytes = present.count(tus + id) > 0;
            // Exactly one of the two may hold: a finished upload has given up its bytes, an
            // unfinished one still needs them. The state file of a finished upload may stay by
            // itself.
            if (state.finished && bytes) {
                left.push_back(name + ": finished, yet its bytes are still here");
            } else if (!state.finished && !bytes) {
                left.push_back(name + ": unfinished (" + std::to_string(state.offset) + " of " +
                               std::to_string(state.length) + " bytes), and its bytes are gone");
            }
        } else {
            left.push_back(name + ": a resumable upload's state write never completed");
        }
    }
    return left;
}

// An empty result means that no check found a disagreement. check.service must point to a service
// that is up, since the last step sends it requests.
std::vector<std::string> storageProblems(const StorageCheck& check) {
    std::vector<std::string> problems;
    const auto& service = *check.service;
    // canonical resolves symbolic links and throws if the directory does not exist. Entry paths
    // and walked paths are both built on this one prefix, so they can be compared as they are.
    const fs::path workDir = fs::canonical(service.dir());
    const fs::path root = workDir / testing_support::kStorageDir;

    // Leftovers first: they are what the start's sweep and recovery clear,
    // a moment after the listener opens.
    std::vector<std::string> left;
    waitUntil(
        [&] {
            // Each look replaces the list, so what clears in the meantime is not reported and only
            // the last look counts.
            left = commitLeftovers(root);
            return left.empty();
        },
        check.settle);
    for (const std::string& line : left) problems.push_back("leftover " + line);

    const VerifyRun verified = runVerify(workDir);
    // Status 1 is taken as a list of findings, one a line, and 0 as none. With any other status
    // the output is reported whole, as it may not be such a list.
    if (verified.status == 1) {
        // One problem a finding. What it lists as fine (uploads and commits
        // in progress, digests not recorded yet) and its closing count are
        // none; what a killed process left shows under the leftovers above.
        std::istringstream lines(verified.output);
        for (std::string line; std::getline(lines, line);) {
            const std::string tag = line.substr(0, line.find(' '));
            if (tag == "verify:" || tag == "staging" || tag == "commit" || tag == "unrecorded") {
                continue;
            }
            // The kept folder is held to the catalogue's rows below, blob by
            // blob, with the leftovers a purge may leave allowed for.
            if (line.find("/.kept") != std::string::npos) continue;
            problems.push_back("verify: " + line);
        }
    } else if (verified.status != 0) {
        problems.push_back("verify exited " + std::to_string(verified.status) + ": " +
                           verified.output);
    }

    std::vector<Entry> entries;
    std::string error;
    if (!catalogueEntries(check.catalogueDir, workDir, entries, error)) {
        problems.push_back(error);
        // Without the entries the walk below would report each stored file as one that no entry
        // names.
        return problems;
    }
    std::set<fs::path> known;
    for (const Entry& e : entries) {
        // Recorded before the file is checked, so that a file with a wrong digest is reported
        // once, not again by the walk as nameless.
        known.insert(e.file);
        bool readable = false;
        const std::string found = fileSha256(e.file, readable);
        if (!readable) {
            problems.push_back("entry " + e.id + " (" + e.name + ") has no file at " +
                               e.file.string());
        } else if (!e.sha256.empty() && e.sha256 != found) {
            problems.push_back("entry " + e.id + " (" + e.name + "): digest recorded " + e.sha256 +
                               ", the file's is " + found);
        }
    }

    // Stored files live in the year directories; every one needs its entry.
    std::error_code ec;
    for (fs::directory_iterator top(root, ec), end; !ec && top != end; top.increment(ec)) {
        const std::string name = top->path().filename().string();
        if (name.front() == '.' || !top->is_directory()) continue;
        for (fs::recursive_directory_iterator it(top->path(), ec), last; !ec && it != last;
             it.increment(ec)) {
            // known holds whole normalised paths, so a file of the right name in the wrong year
            // directory still counts as unnamed.
            if (it->is_regular_file() && known.count(it->path().lexically_normal()) == 0) {
                problems.push_back("file no entry names: " + it->path().string());
            }
        }
    }

    // Kept bytes: each row's blob is there with the bytes its digest was
    // taken of; each blob there has its row, or was a purge's.
    bool tables = false;
    // A failed read is no problem by itself: rows stays empty, and tables only adds a note to the
    // message for a blob that then has no row.
    const std::vector<KeptRow> rows = keptRows(check.catalogueDir, &tables);
    std::set<std::string> named;
    for (const KeptRow& row : rows) {
        const std::string what = std::string(row.kind == 'v' ? "version " : "trashed entry ") +
                                 row.id + " (entry " + row.fileId + ")";
        // One set serves both kinds of row, so a version and a trashed entry that name the same
        // blob are caught too. The row's other checks still run.
        if (!named.insert(row.blob).second) {
            problems.push_back(what + " shares blob " + row.blob + " with another row");
        }
        if (!hexId(row.blob)) {
            problems.push_back(what + " names blob \"" + row.blob + "\"");
            // Such a name must not be joined to the root: an absolute path on the right of / would
            // replace the root altogether.
            continue;
        }
        const fs::path file = root / kKept / row.blob;
        bool readable = false;
        const std::string found = fileSha256(file, readable);
        if (!readable) {
            problems.push_back(what + " has no bytes at " + file.string());
        } else if (!row.sha256.empty() && row.sha256 != found) {
            problems.push_back(what + ": digest recorded " + row.sha256 + ", its blob's is " +
                               found);
        } else if (row.size >= 0 && static_cast<std::uintmax_t>(row.size) != fs::file_size(file)) {
            problems.push_back(what + ": size recorded " + std::to_string(row.size) +
                               ", its blob holds " + std::to_string(fs::file_size(file)));
        }
    }
    // The opposite direction: from the blobs on disk back to the rows. purgedBlobs excuses those a
    // purge has dropped the rows of but may have left on disk.
    for (const std::string& name : keptFiles(root)) {
        if (!hexId(name) || !fs::is_regular_file(root / kKept / name)) {
            problems.push_back("kept folder holds " + name + ", not a blob");
        } else if (named.count(name) == 0 && check.purgedBlobs.count(name) == 0) {
            problems.push_back("blob " + name + " is named by no row" +
                               (tables ? "" : " (the catalogue has no kept rows to read)"));
        }
    }

    // Ends with what a client sees: the answer must be complete, have status 200 and carry the
    // very bytes that were stored. The bodies are compared directly; the digests serve only to
    // keep the message short.
    for (const StoredUpload& upload : check.stored) {
        const Answer answer = ask(service.port(), requestBytes("GET", downloadLinkOf(upload.name),
                                                               {{"Cookie", check.cookie}}, ""));
        if (!answer.complete || answer.status != 200) {
            problems.push_back("stored upload " + upload.name + " does not download: status " +
                               std::to_string(answer.status));
        } else if (answer.body != upload.content) {
            problems.push_back("stored upload " + upload.name + " downloads other bytes (" +
                               std::to_string(answer.body.size()) + " bytes, sha256 " +
                               sha256Hex(answer.body) + "; stored " +
                               std::to_string(upload.content.size()) + " bytes, sha256 " +
                               sha256Hex(upload.content) + ")");
        }
    }
    return problems;
}

}  // namespace reliability
