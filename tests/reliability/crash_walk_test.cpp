// The service killed where an upload, a removal, an archive, a restore from
// the trash or of a version, or the retention's purge writes both the
// catalogue and the disk: at each named crash point (a test build dies there
// by SIGKILL when VARNELO_CRASH_AT names it), and, in the long form, at
// random moments under concurrent uploads. Each time the service is started
// again on what the dead one left, and what it finds must hold the storage's
// invariants and the outcome the row expects.
#include "database/pool.h"
#include "platform/codec/base64.h"
#include "platform/codec/crypto.h"
#include "reliability/reliability_support.h"
#include "reliability/storage_invariants.h"
#include "storage/kept_bytes.h"
#include "storage/staging.h"
#include "support/api.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace reliability;
using testing_support::ServiceProcess;
namespace fs = std::filesystem;

constexpr const char* kArmVariable = "VARNELO_CRASH_AT";

// ---- Speaking to the service ----

std::string messageOf(const Answer& answer) {
    const auto json = jsonOf(answer);
    if (!answer.complete) return "<no answer>";
    if (!json) return "<status " + std::to_string(answer.status) + ">";
    return textOf(*json, "message");
}

std::string percentDecoded(const std::string& coded) {
    std::string out;
    for (std::size_t i = 0; i < coded.size(); ++i) {
        if (coded[i] == '%' && i + 2 < coded.size()) {
            out.push_back(static_cast<char>(std::stoi(coded.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(coded[i]);
        }
    }
    return out;
}

// Every upload here carries its bytes' token as its title, so an entry
// tells which upload it was made by, and a restart can be caught pairing an
// entry with another upload's bytes.
std::string tokenOf(const std::string& content) { return sha256Hex(content).substr(0, 16); }

Answer plainUpload(unsigned short port, const std::string& cookie, const std::string& name,
                   const std::string& content) {
    return ask(port, uploadRequest(cookie, name, content, {{"title", tokenOf(content)}}));
}

// A resumable upload: created, then all of its bytes in PATCHes of at most
// `piece` bytes. The answer of the last request made; `at` is the upload's
// address once created.
Answer resumableUpload(unsigned short port, const std::string& cookie, const std::string& name,
                       const std::string& content, std::string& at,
                       std::size_t piece = std::string::npos) {
    const Answer created = ask(
        port, requestBytes(
                  "POST", "/api/tus/",
                  {{"Cookie", cookie},
                   {"Tus-Resumable", "1.0.0"},
                   {"Upload-Length", std::to_string(content.size())},
                   {"Upload-Metadata", "filename " + platform::base64UrlEncode(name) + ",title " +
                                           platform::base64UrlEncode(tokenOf(content))}},
                  ""));
    if (!created.complete || created.status != 201) return created;
    at = created.header("Location");
    Answer last = created;
    std::size_t offset = 0;
    do {
        const std::size_t size = std::min(piece, content.size() - offset);
        last = ask(port, requestBytes("PATCH", at,
                                      {{"Cookie", cookie},
                                       {"Tus-Resumable", "1.0.0"},
                                       {"Upload-Offset", std::to_string(offset)},
                                       {"Content-Type", "application/offset+octet-stream"}},
                                      std::string_view(content).substr(offset, size)));
        if (!last.complete || last.status != 204) return last;
        offset += size;
    } while (offset < content.size());
    return last;
}

// The catalogue's message for a finished resumable upload, from its
// Varnelo-Result header; empty when the answer carries none.
std::string resumableResult(const Answer& answer) {
    const std::string coded = answer.header("Varnelo-Result");
    if (coded.empty()) return {};
    Answer carried;
    carried.complete = true;
    carried.body = percentDecoded(coded);
    return messageOf(carried);
}

Answer postForm(unsigned short port, const std::string& cookie, const std::string& target,
                const Headers& fields) {
    return ask(port, requestBytes("POST", target,
                                  {{"Cookie", cookie},
                                   {"Content-Type", "application/x-www-form-urlencoded"}},
                                  formBody(fields)));
}

// ---- The walk ----

enum class Operation {
    PlainNew,       // POST /api/upload of a name the catalogue does not hold
    PlainReupload,  // the same of a name it holds, other bytes, same user
    FolderFile,     // one file of a folder: a plain upload named by its path in the folder
    ResumableNew,   // a tus upload of a new name
    ResumableReupload,
    Removal,         // POST /api/delfile: to the trash
    BulkRemoval,     // POST /api/delfiles of two entries: the first to the trash, then the kill
    Archive,         // POST /api/archive of two entries
    TrashRestore,    // POST /api/trash/restore of a removed entry
    VersionRestore,  // POST /api/versions/restore of a re-uploaded entry's version
    VersionPurge,    // the retention thins a version made old by SQL
    TrashPurge,      // the retention purges a trashed entry (with its version) made old by SQL
};

enum class Outcome {
    NotStored,  // no entry, no file
    OldKept,    // the entry as it was, with the old bytes
    NewStored,  // the entry with exactly the new bytes
    Removed,    // the entry and its file gone, its bytes in the trash
    Unchanged,  // the catalogue as it was, every entry with its bytes
    Before,     // the subject's bytes, versions and trash as before the operation
    After,      // ... and as after it
};

struct Row {
    const char* point;
    Operation operation;
    Outcome outcome;
};

constexpr Operation kPlainNew = Operation::PlainNew;
constexpr Operation kPlainAgain = Operation::PlainReupload;
constexpr Operation kFolder = Operation::FolderFile;
constexpr Operation kTusNew = Operation::ResumableNew;
constexpr Operation kTusAgain = Operation::ResumableReupload;

const Row kWalk[] = {
    {"after-staging", kPlainNew, Outcome::NotStored},
    {"after-staging", kPlainAgain, Outcome::OldKept},
    {"after-staging", kFolder, Outcome::NotStored},
    {"after-staging", kTusNew, Outcome::NotStored},
    {"after-staging", kTusAgain, Outcome::OldKept},
    {"after-intent", kPlainNew, Outcome::NotStored},
    {"after-intent", kPlainAgain, Outcome::OldKept},
    {"after-intent", kFolder, Outcome::NotStored},
    {"after-intent", kTusNew, Outcome::NotStored},
    {"after-intent", kTusAgain, Outcome::OldKept},
    {"after-catalogue", kPlainNew, Outcome::NewStored},
    {"after-catalogue", kPlainAgain, Outcome::NewStored},
    {"after-catalogue", kFolder, Outcome::NewStored},
    {"after-catalogue", kTusNew, Outcome::NewStored},
    {"after-catalogue", kTusAgain, Outcome::NewStored},
    {"after-rename", kPlainNew, Outcome::NewStored},
    {"after-rename", kPlainAgain, Outcome::NewStored},
    {"after-rename", kFolder, Outcome::NewStored},
    {"after-rename", kTusNew, Outcome::NewStored},
    {"after-rename", kTusAgain, Outcome::NewStored},
    {"mid-resumable-finish", kTusNew, Outcome::NewStored},
    {"mid-resumable-finish", kTusAgain, Outcome::NewStored},
    {"after-keep", kPlainAgain, Outcome::NewStored},
    {"after-keep", kTusAgain, Outcome::NewStored},
    {"mid-removal", Operation::Removal, Outcome::Removed},
    {"mid-removal", Operation::BulkRemoval, Outcome::Removed},
    {"mid-archive", Operation::Archive, Outcome::Unchanged},
    {"after-intent", Operation::TrashRestore, Outcome::Before},
    {"after-catalogue", Operation::TrashRestore, Outcome::After},
    {"after-rename", Operation::TrashRestore, Outcome::After},
    {"after-intent", Operation::VersionRestore, Outcome::Before},
    {"after-catalogue", Operation::VersionRestore, Outcome::After},
    {"after-keep", Operation::VersionRestore, Outcome::After},
    {"after-rename", Operation::VersionRestore, Outcome::After},
    {"mid-purge", Operation::VersionPurge, Outcome::After},
    {"mid-purge", Operation::TrashPurge, Outcome::After},
};

const char* operationName(Operation operation) {
    switch (operation) {
        case Operation::PlainNew:
            return "plain upload, new name";
        case Operation::PlainReupload:
            return "plain re-upload";
        case Operation::FolderFile:
            return "file of a folder";
        case Operation::ResumableNew:
            return "resumable upload, new name";
        case Operation::ResumableReupload:
            return "resumable re-upload";
        case Operation::Removal:
            return "removal";
        case Operation::BulkRemoval:
            return "bulk removal";
        case Operation::Archive:
            return "archive download";
        case Operation::TrashRestore:
            return "restore from the trash";
        case Operation::VersionRestore:
            return "version restore";
        case Operation::VersionPurge:
            return "retention: versions";
        case Operation::TrashPurge:
            return "retention: trash";
    }
    return "?";
}

bool resumable(Operation operation) {
    return operation == Operation::ResumableNew || operation == Operation::ResumableReupload;
}

bool purge(Operation operation) {
    return operation == Operation::VersionPurge || operation == Operation::TrashPurge;
}

// What a user sees of the subject: its current bytes, its versions (newest
// first) and its bytes in the trash.
struct KeptState {
    std::optional<std::string> current;
    std::vector<std::string> versions;
    std::optional<std::string> trashed;
};

// The subject before and after `op`, from the bytes the walk sends: the old
// ones stored first, the new ones by a re-upload.
KeptState stateOf(Operation op, bool after, const std::string& oldBytes,
                  const std::string& newBytes) {
    switch (op) {
        case Operation::PlainNew:
        case Operation::FolderFile:
        case Operation::ResumableNew:
            return after ? KeptState{newBytes, {}, {}} : KeptState{};
        case Operation::PlainReupload:
        case Operation::ResumableReupload:
            return after ? KeptState{newBytes, {oldBytes}, {}} : KeptState{oldBytes, {}, {}};
        case Operation::Removal:
        case Operation::BulkRemoval:
            return after ? KeptState{{}, {}, oldBytes} : KeptState{oldBytes, {}, {}};
        case Operation::Archive:
            return {};
        case Operation::TrashRestore:
            return after ? KeptState{oldBytes, {}, {}} : KeptState{{}, {}, oldBytes};
        case Operation::VersionRestore:
            return after ? KeptState{oldBytes, {newBytes}, {}}
                         : KeptState{newBytes, {oldBytes}, {}};
        case Operation::VersionPurge:
            return after ? KeptState{newBytes, {}, {}} : KeptState{newBytes, {oldBytes}, {}};
        case Operation::TrashPurge:
            return after ? KeptState{} : KeptState{{}, {oldBytes}, newBytes};
    }
    return {};
}

bool afterState(Outcome outcome) {
    return outcome == Outcome::NewStored || outcome == Outcome::Removed ||
           outcome == Outcome::After;
}

// Large enough to go to disk past the in-memory part of a form.
constexpr std::size_t kSize = (1U << 20U) + 4321;

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

class CrashWalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing_support::testDb()) GTEST_SKIP() << "VARNELO_TEST_DB is not set: no database";
        std::string error;
        ASSERT_TRUE(catalogue_.start(error)) << error;
    }

    // A service in a directory of its own on the suite's catalogue, emptied,
    // so that what one row leaves wrong shows in that row only.
    std::unique_ptr<ServiceProcess> freshService(const std::string& extraConfig = {},
                                                 const std::string& storageConfig = {}) {
        EXPECT_TRUE(testing_support::editCatalogue(
            catalogue_.dir(),
            "DELETE FROM files; DELETE FROM file_versions; DELETE FROM trash; "
            "DELETE FROM maintenance_claims"));
        ServiceProcess::Options options;
        options.config = catalogue_.serviceConfig();
        if (!extraConfig.empty()) options.config.insert(options.config.rfind('}'), extraConfig);
        if (!storageConfig.empty()) {
            const std::string scrub = R"("ScrubBytesPerSecond":"0")";
            options.config.insert(options.config.find(scrub) + scrub.size(), storageConfig);
        }
        return std::make_unique<ServiceProcess>(options);
    }

    bool signInAdmin(const ServiceProcess& service) {
        cookie_ =
            signIn(service.port(), PrivateCatalogue::kAdmin, PrivateCatalogue::kAdminPassword);
        return !cookie_.empty();
    }

    std::string entryId(const std::string& name) {
        std::string out;
        testing_support::runSql(catalogue_.dir(),
                                "SELECT id FROM files WHERE name = " + sqlText(name), &out);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }

    // The catalogue's entries with their paths and digests, as one text.
    std::string catalogueText() {
        std::string out;
        testing_support::runSql(catalogue_.dir(),
                                "SELECT f.id, f.name, f.path, f.link, COALESCE(d.sha256, '') "
                                "FROM files f LEFT JOIN file_digests d ON d.file_id = f.id "
                                "ORDER BY f.id",
                                &out);
        return out;
    }

    // Entries of `stored` whose title is not the token of the bytes they
    // download with: the catalogue holds another upload than the disk.
    std::vector<std::string> mismatchedEntries(const std::vector<StoredUpload>& stored) {
        std::string rows;
        testing_support::runSql(catalogue_.dir(), "SELECT LOWER(HEX(name)), title FROM files",
                                &rows);
        std::map<std::string, std::string> titles;  // by the name in hexadecimal
        std::istringstream lines(rows);
        for (std::string hexName, title; lines >> hexName >> title;) titles[hexName] = title;
        std::vector<std::string> problems;
        for (const StoredUpload& upload : stored) {
            const auto it = titles.find(platform::toHex(upload.name));
            if (it != titles.end() && it->second != tokenOf(upload.content)) {
                problems.push_back("the entry of " + upload.name + " is of upload " + it->second +
                                   ", its bytes of upload " + tokenOf(upload.content));
            }
        }
        return problems;
    }

    StorageCheck checkOf(const ServiceProcess& service, std::vector<StoredUpload> stored) {
        StorageCheck check;
        check.service = &service;
        check.catalogueDir = catalogue_.dir();
        check.cookie = cookie_;
        check.stored = std::move(stored);
        return check;
    }

    // Waits for the armed service to die after `answer`, and says how it
    // fell short of the crash the row asks for.
    static void expectCrash(ServiceProcess& service, const Row& row, const Answer& answer,
                            std::vector<std::string>& problems) {
        // An upload or a removal answers only after its commit: a whole
        // answer means the point was passed, and the wait is a formality.
        const bool passed = answer.complete && row.operation != Operation::Archive;
        const ServiceProcess::Ending ending =
            service.waitEnding(passed ? std::chrono::seconds(1) : std::chrono::seconds(5));
        const std::string err = service.readStderr();
        if (!ending.ended) {
            problems.push_back(
                std::string("the service did not die at ") + row.point + ": the client got " +
                (answer.complete
                     ? "status " + std::to_string(answer.status) + " \"" + messageOf(answer) + "\""
                     : std::string("no answer")));
            service.stop();
            return;
        }
        if (!ending.signalled || ending.code != SIGKILL) {
            problems.push_back("the service ended with " +
                               std::string(ending.signalled ? "signal " : "exit status ") +
                               std::to_string(ending.code) + ", not by SIGKILL: " + err);
        }
        const std::string line =
            std::string("[varnelo] crash point ") + row.point + ": killing the process";
        if (err.find(line) == std::string::npos) {
            problems.push_back("no \"" + line + "\" on standard error: " + err);
        }
        // An archive goes out in chunks while it is written: what arrived
        // before the kill must not end as a whole chunked body does, or the
        // client would keep a cut archive as complete.
        if (row.operation == Operation::Archive) {
            if (answer.body.ends_with("\r\n0\r\n\r\n")) {
                problems.push_back("the archive cut by the kill ends as a whole one");
            }
        } else if (answer.complete) {
            problems.push_back("the client got a whole answer from a killed service: status " +
                               std::to_string(answer.status));
        }
    }

    // How the subject's versions and trash, as the catalogue lists them and
    // as a user downloads them, differ from `expected`.
    std::vector<std::string> keptProblems(const ServiceProcess& service, const std::string& fileId,
                                          const KeptState& expected);

    // Runs the orphan sweep of the kept bytes in `service`'s directory as if
    // its grace had passed, as the next retention run after it will; the
    // blobs it removed.
    std::vector<std::string> sweepOrphansLater(const ServiceProcess& service, std::string& error);

    std::vector<std::string> walk(const Row& row);

    PrivateCatalogue catalogue_;
    std::string cookie_;
};

std::vector<std::string> CrashWalkTest::keptProblems(const ServiceProcess& service,
                                                     const std::string& fileId,
                                                     const KeptState& expected) {
    std::vector<std::string> problems;
    const auto hashes = [](const std::vector<std::string>& contents) {
        std::vector<std::string> out;
        for (const std::string& c : contents) out.push_back(sha256Hex(c));
        return out;
    };
    std::vector<std::string> versions;  // digests, newest first
    std::vector<std::string> trashed;
    for (const KeptRow& row : keptRows(catalogue_.dir())) {
        if (row.fileId != fileId) continue;
        (row.kind == 'v' ? versions : trashed).push_back(row.sha256);
    }
    std::reverse(versions.begin(), versions.end());
    if (versions != hashes(expected.versions)) {
        problems.push_back("the catalogue keeps " + std::to_string(versions.size()) +
                           " version(s) of the subject, not the " +
                           std::to_string(expected.versions.size()) + " expected, in order");
    }
    const std::vector<std::string> trashExpected =
        expected.trashed ? hashes({*expected.trashed}) : std::vector<std::string>{};
    if (trashed != trashExpected) {
        problems.push_back(std::string("the trash ") +
                           (trashed.empty() ? "does not hold" : "holds") + " the subject" +
                           (expected.trashed ? ", which it should, with its last bytes"
                                             : ", which it should not"));
    }
    if (!expected.current || fileId.empty()) return problems;
    // As a user sees them: the list, and each version downloaded.
    const Answer list = postForm(service.port(), cookie_, "/api/versions/list", {{"id", fileId}});
    const auto json = jsonOf(list);
    if (!json || !json->contains("rows") || !json->at("rows").is_array()) {
        problems.push_back("the version list answers " + std::to_string(list.status) + ": " +
                           list.body);
        return problems;
    }
    const auto& rows = json->at("rows").as_array();
    if (rows.size() != expected.versions.size()) {
        problems.push_back("the version list shows " + std::to_string(rows.size()) +
                           " version(s), not " + std::to_string(expected.versions.size()));
        return problems;
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& id = rows[i].as_object().at("id");
        const std::string versionId = id.is_string() ? std::string(id.as_string())
                                                     : std::to_string(id.to_number<long long>());
        const Answer bytes =
            ask(service.port(), requestBytes("GET", "/api/versions/download?id=" + versionId,
                                             {{"Cookie", cookie_}}, ""));
        if (!bytes.complete || bytes.status != 200 || bytes.body != expected.versions[i]) {
            problems.push_back("version " + versionId + " (" + std::to_string(i + 1) +
                               ". newest) downloads with status " + std::to_string(bytes.status) +
                               " and " + std::to_string(bytes.body.size()) + " bytes, not the " +
                               std::to_string(expected.versions[i].size()) + " kept");
        }
    }
    return problems;
}

std::vector<std::string> CrashWalkTest::sweepOrphansLater(const ServiceProcess& service,
                                                          std::string& error) {
    const std::unique_ptr<db::Pool> pool = db::initDb(catalogue_.database().config(), error);
    if (!pool) return {};
    const std::vector<std::string> before = keptFiles(service.storageRoot());
    // The storage root is named relative to the working directory.
    const fs::path here = fs::current_path();
    fs::current_path(service.dir());
    sweepKeptOrphans(*pool, std::time(nullptr) + kStaleAfter + 60);
    fs::current_path(here);
    const std::vector<std::string> after = keptFiles(service.storageRoot());
    std::vector<std::string> removed;
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                        std::back_inserter(removed));
    return removed;
}

std::vector<std::string> CrashWalkTest::walk(const Row& row) {
    std::vector<std::string> problems;
    const Operation op = row.operation;
    // The retention purges what is a day old, every second (a quarter of
    // the resumable uploads' expiry).
    auto owned = purge(op) ? freshService(R"(,"Tus":{"ExpireSeconds":"4"})",
                                          R"(,"VersionsKeepLast":"0","VersionsKeepDays":"1",)"
                                          R"("TrashKeepDays":"1")")
                           : freshService();
    ServiceProcess& service = *owned;

    // Before: what the operation works on, and a bystander, stored by a
    // service that nothing kills.
    if (!service.start()) return {"the service did not start: " + service.readStderr()};
    if (!signInAdmin(service)) return {"the administrator cannot sign in"};
    const std::string name = op == Operation::FolderFile ? "docs/v1/notes.md" : "subject.bin";
    const std::string oldContent = patternBytes(2, kSize + 17);
    const std::string newContent = patternBytes(3, kSize + 99);
    const KeptState before = stateOf(op, false, oldContent, newContent);
    const KeptState after = stateOf(op, true, oldContent, newContent);
    std::vector<StoredUpload> stored = {{"bystander.bin", patternBytes(1, kSize)}};
    // Every state before has at most two uploads of the subject: the old
    // bytes, then the new ones over them.
    const bool twice =
        before.versions.size() + (before.current ? 1 : 0) + (before.trashed ? 1 : 0) == 2;
    if (before.current || before.trashed) stored.push_back({name, oldContent});
    if (op == Operation::Archive) {
        stored.push_back({"first.bin", patternBytes(4, kSize)});
        stored.push_back({"second.bin", patternBytes(5, 3000)});
    }
    if (op == Operation::BulkRemoval) stored.push_back({"second.bin", patternBytes(6, 5000)});
    if (twice) stored.push_back({name, newContent});
    for (const StoredUpload& upload : stored) {
        const Answer answer = plainUpload(service.port(), cookie_, upload.name, upload.content);
        if (messageOf(answer) != "上传成功") {
            return {"could not store " + upload.name + " before the crash: " + messageOf(answer)};
        }
    }
    std::erase_if(stored, [&](const StoredUpload& u) {
        return twice && u.name == name && u.content == oldContent;
    });
    std::string subjectId = entryId(name);
    if (before.trashed) {
        const Answer removal =
            postForm(service.port(), cookie_, "/api/delfile", {{"id", subjectId}});
        if (messageOf(removal) != "删除文件成功") {
            return {"could not remove " + name + " before the crash: " + messageOf(removal)};
        }
        std::erase_if(stored, [&](const StoredUpload& u) { return u.name == name; });
    }
    // The fixture itself, as the row means it.
    if (!subjectId.empty()) {
        for (std::string& problem : keptProblems(service, subjectId, before)) {
            problems.push_back("before the crash: " + problem);
        }
        if (!problems.empty()) return problems;
    }
    // The rows the operation works on and the blobs they name, as the
    // catalogue holds them before it runs.
    std::string versionId;
    std::set<std::string> doomed;
    for (const KeptRow& kept : keptRows(catalogue_.dir())) {
        if (kept.fileId != subjectId) continue;
        if (kept.kind == 'v') versionId = kept.id;
        if (op == Operation::TrashPurge || (op == Operation::VersionPurge && kept.kind == 'v')) {
            doomed.insert(kept.blob);
        }
    }
    const std::string catalogueBefore = catalogueText();
    const fs::path storedFile =
        service.storageRoot() / testing_support::currentYearHash() / platform::md5Hex(name);
    service.stop();

    // The armed run: the operation, and the kill where the row says.
    service.setEnv({{kArmVariable, row.point}});
    if (!service.start()) return {"the armed service did not start: " + service.readStderr()};
    std::string at;
    Answer answer;
    switch (op) {
        case Operation::PlainNew:
        case Operation::PlainReupload:
        case Operation::FolderFile:
            answer = plainUpload(service.port(), cookie_, name, newContent);
            break;
        case Operation::ResumableNew:
        case Operation::ResumableReupload:
            answer = resumableUpload(service.port(), cookie_, name, newContent, at);
            break;
        case Operation::Removal:
            answer = postForm(service.port(), cookie_, "/api/delfile", {{"id", subjectId}});
            break;
        case Operation::BulkRemoval:
            answer = postForm(service.port(), cookie_, "/api/delfiles",
                              {{"id", subjectId}, {"id", entryId("second.bin")}});
            break;
        case Operation::Archive:
            answer = postForm(service.port(), cookie_, "/api/archive",
                              {{"id", entryId("first.bin")}, {"id", entryId("second.bin")}});
            break;
        case Operation::TrashRestore:
            answer = postForm(service.port(), cookie_, "/api/trash/restore", {{"id", subjectId}});
            break;
        case Operation::VersionRestore:
            answer =
                postForm(service.port(), cookie_, "/api/versions/restore", {{"id", versionId}});
            break;
        case Operation::VersionPurge:
        case Operation::TrashPurge:
            // Made old now, so the start's own run finds nothing, and due at
            // once, so the next sweep claims the run.
            if (!testing_support::editCatalogue(
                    catalogue_.dir(),
                    std::string(op == Operation::VersionPurge
                                    ? "UPDATE file_versions SET replaced_at = '2001-01-01'"
                                    : "UPDATE trash SET removed_at = '2001-01-01'") +
                        " WHERE file_id = " + subjectId +
                        "; UPDATE maintenance_claims SET next_at = 0")) {
                problems.push_back("could not make the kept rows old");
            }
            break;
    }
    expectCrash(service, row, answer, problems);
    const std::string killedSaid = service.readStderr();

    // After: started again on what is left, without the arming.
    service.setEnv({});
    if (!service.start()) {
        problems.push_back("the service did not start again: " + service.readStderr());
        return problems;
    }
    if (subjectId.empty()) subjectId = entryId(name);
    const KeptState& expected = afterState(row.outcome) ? after : before;
    std::erase_if(stored, [&](const StoredUpload& u) { return u.name == name; });
    if (expected.current) {
        if (entryId(name).empty()) problems.push_back("the subject is not in the catalogue");
        stored.push_back({name, *expected.current});
    } else {
        if (!entryId(name).empty()) problems.push_back("the subject is in the catalogue");
        if (fs::exists(storedFile)) {
            problems.push_back("the subject has a stored file: " + storedFile.string());
        }
    }
    if (row.outcome == Outcome::Unchanged && catalogueText() != catalogueBefore) {
        problems.push_back("the catalogue changed: was\n" + catalogueBefore + "now\n" +
                           catalogueText());
    }
    StorageCheck check = checkOf(service, stored);
    check.purgedBlobs = doomed;
    for (std::string& problem : storageProblems(check)) problems.push_back(std::move(problem));
    for (std::string& problem : mismatchedEntries(stored)) problems.push_back(std::move(problem));
    for (std::string& problem : keptProblems(service, subjectId, expected)) {
        problems.push_back(std::move(problem));
    }
    // A client that asks after its upload again learns that it is done (or
    // that there is nothing to resume); never that it should go on sending.
    if (resumable(op) && row.outcome == Outcome::NewStored && !at.empty()) {
        const Answer head =
            ask(service.port(),
                requestBytes("HEAD", at, {{"Cookie", cookie_}, {"Tus-Resumable", "1.0.0"}}, ""),
                AskOptions{.headRequest = true});
        const std::string result = resumableResult(head);
        if (!(head.status == 404 || (head.status == 200 && result == "上传成功"))) {
            problems.push_back("HEAD on the upload answers " + std::to_string(head.status) +
                               " with offset " + head.header("Upload-Offset") + " of " +
                               head.header("Upload-Length") + " and result \"" + result + "\"");
        }
    }
    // What the service said of the commit and of the recovery it ran, to
    // read beside what it left.
    if (!problems.empty()) {
        problems.push_back("the killed service said:\n" + killedSaid + "the restart said:\n" +
                           service.readStderr());
    }
    service.stop();
    // A purge cut short leaves the bytes of the rows it deleted; once the
    // orphan sweep's grace has passed they go, and nothing a row names.
    if (purge(op)) {
        std::string error;
        const std::vector<std::string> removed = sweepOrphansLater(service, error);
        if (!error.empty()) problems.push_back("the orphan sweep could not run: " + error);
        if (std::set<std::string>(removed.begin(), removed.end()) != doomed) {
            problems.push_back("the orphan sweep with its grace passed removed " +
                               std::to_string(removed.size()) + " blob(s), not the " +
                               std::to_string(doomed.size()) + " purged ones");
        }
    }
    return problems;
}

TEST_F(CrashWalkTest, EveryNamedPointLeavesWhatARestartCanTrust) {
    struct Finding {
        const Row* row;
        std::vector<std::string> problems;
    };
    std::vector<Finding> findings;
    for (const Row& row : kWalk) {
        SCOPED_TRACE(std::string(row.point) + " / " + operationName(row.operation));
        std::vector<std::string> problems = walk(row);
        for (const std::string& problem : problems) ADD_FAILURE() << problem;
        findings.push_back({&row, std::move(problems)});
    }
    // One line a row, to see at a glance which points hold.
    std::cout << "crash walk:\n";
    for (const Finding& f : findings) {
        std::cout << "  " << (f.problems.empty() ? "ok    " : "FAILED") << " " << f.row->point
                  << " / " << operationName(f.row->operation);
        if (!f.problems.empty()) std::cout << ": " << firstLine(f.problems.front());
        std::cout << "\n";
    }
}

// ---- The long form: random moments ----

// What a name must hold after a restart: the bytes of its last upload the
// service answered as stored (none: never stored, or removed), or what an
// upload or a removal still in flight when the service was killed would
// leave (none: removed).
struct NameTruth {
    std::optional<std::string> stored;
    std::vector<std::optional<std::string>> inFlight;
};

class Truths {
public:
    // Uploads of one name come one after another, so its answer settles
    // every earlier one too.
    void stored(const std::string& name, const std::string& content) {
        const std::lock_guard lock(mutex_);
        names_[name] = NameTruth{content, {}};
    }
    void removed(const std::string& name) {
        const std::lock_guard lock(mutex_);
        names_[name] = NameTruth{};
    }
    void inFlight(const std::string& name, std::optional<std::string> content) {
        const std::lock_guard lock(mutex_);
        names_[name].inFlight.push_back(std::move(content));
    }
    std::map<std::string, NameTruth> take() {
        const std::lock_guard lock(mutex_);
        return names_;
    }
    void settle(const std::string& name, std::optional<std::string> content) {
        const std::lock_guard lock(mutex_);
        names_[name] = NameTruth{std::move(content), {}};
    }

private:
    std::mutex mutex_;
    std::map<std::string, NameTruth> names_;
};

// One client that works until the service goes away: uploads, plain or
// resumable, of new names each time or of the same few names again, or
// uploads of new names each removed at once.
struct Uploader {
    bool resumable = false;
    bool reuses = false;
    std::string prefix;
    bool removes = false;
};

struct Tally {
    std::atomic<int> stored{0};
    std::atomic<int> removed{0};
};

void uploadUntilKilled(const Uploader& who, unsigned short port, const std::string& cookie,
                       int round, std::uint64_t seed,
                       const std::function<std::string(const std::string&)>& idOf, Truths& truths,
                       Tally& tally, std::vector<std::string>& refusals,
                       std::mutex& refusalsMutex) {
    const auto refused = [&](const std::string& name, const Answer& answer,
                             const std::string& message) {
        const std::lock_guard lock(refusalsMutex);
        refusals.push_back(name + ": status " + std::to_string(answer.status) + " \"" + message +
                           "\"");
    };
    std::mt19937_64 rng(seed);
    for (int i = 0;; ++i) {
        const std::string name = who.prefix +
                                 (who.reuses ? std::to_string(rng() % 3)
                                             : std::to_string(round) + "-" + std::to_string(i)) +
                                 ".bin";
        // Mostly small files, some past the part a form keeps in memory.
        const std::size_t size =
            rng() % 10 < 7 ? 1 + rng() % (64U << 10U) : (1U << 20U) + rng() % (1U << 20U);
        const std::string content = patternBytes(rng(), size);
        truths.inFlight(name, content);
        std::string at;
        const Answer answer = who.resumable ? resumableUpload(port, cookie, name, content, at,
                                                              1 + rng() % (512U << 10U))
                                            : plainUpload(port, cookie, name, content);
        if (!answer.complete) return;  // killed under it: stays in flight
        const std::string message = who.resumable ? resumableResult(answer) : messageOf(answer);
        if (message != "上传成功") return refused(name, answer, message);
        truths.stored(name, content);
        ++tally.stored;
        if (!who.removes) continue;
        truths.inFlight(name, std::nullopt);
        const Answer removal = postForm(port, cookie, "/api/delfile", {{"id", idOf(name)}});
        if (!removal.complete) return;
        if (messageOf(removal) != "删除文件成功") return refused(name, removal, messageOf(removal));
        truths.removed(name);
        ++tally.removed;
    }
}

// Off unless VARNELO_CRASH_ROUNDS asks for rounds: its moments are chance,
// and the named points above already stop at each step of a commit.
class CrashWalkLongTest : public CrashWalkTest {
protected:
    void SetUp() override {
        const char* text = std::getenv("VARNELO_CRASH_ROUNDS");
        rounds_ = text != nullptr ? std::atoi(text) : 0;
        if (rounds_ <= 0) {
            GTEST_SKIP() << "VARNELO_CRASH_ROUNDS is not set: the service is not killed at random";
        }
        CrashWalkTest::SetUp();
    }

    int rounds_ = 0;
};

TEST_F(CrashWalkLongTest, RandomMomentsUnderConcurrentUploads) {
    const int rounds = rounds_;
    const char* seedText = std::getenv("VARNELO_CRASH_SEED");
    const std::uint64_t seed =
        seedText != nullptr ? std::strtoull(seedText, nullptr, 10) : std::random_device{}();
    std::cout << "random crashes: " << rounds << " rounds, VARNELO_CRASH_SEED=" << seed
              << std::endl;
    std::mt19937_64 rng(seed);

    // Unfinished resumable uploads pile up, one a kill; none may be refused.
    auto owned = freshService(R"(,"Tus":{"PerUser":"0"})");
    ServiceProcess& service = *owned;
    ASSERT_TRUE(service.start()) << service.readStderr();
    ASSERT_TRUE(signInAdmin(service));
    const std::vector<Uploader> uploaders = {
        {false, false, "plain-new-"}, {false, true, "plain-again-"}, {true, false, "tus-new-"},
        {true, true, "tus-again-"},   {false, false, "gone-", true},
    };
    Truths truths;
    Tally tally;
    const std::function<std::string(const std::string&)> idOf = [this](const std::string& name) {
        return entryId(name);
    };
    int failedRounds = 0;
    int unsure = 0;
    std::set<std::string> seen;
    const auto began = std::chrono::steady_clock::now();
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1) + " of " + std::to_string(rounds));
        std::vector<std::string> refusals;
        std::mutex refusalsMutex;
        std::vector<std::thread> clients;
        for (const Uploader& who : uploaders) {
            clients.emplace_back(uploadUntilKilled, std::cref(who), service.port(),
                                 std::cref(cookie_), round, rng(), std::cref(idOf),
                                 std::ref(truths), std::ref(tally), std::ref(refusals),
                                 std::ref(refusalsMutex));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 501));
        ASSERT_TRUE(service.signal(SIGKILL));
        const ServiceProcess::Ending ending = service.waitEnding(std::chrono::seconds(10));
        ASSERT_TRUE(ending.ended && ending.signalled && ending.code == SIGKILL);
        for (std::thread& client : clients) client.join();
        ASSERT_TRUE(service.start()) << service.readStderr();

        std::vector<std::string> problems = refusals;
        std::vector<StoredUpload> stored;
        const std::map<std::string, NameTruth> names = truths.take();
        for (const auto& [name, truth] : names) {
            if (truth.inFlight.empty()) {
                if (truth.stored) stored.push_back({name, *truth.stored});
                continue;
            }
            // Killed under an upload of this name: either its bytes or the
            // ones before them, never anything else.
            ++unsure;
            const Answer answer = ask(service.port(), requestBytes("GET", downloadLinkOf(name),
                                                                   {{"Cookie", cookie_}}, ""));
            std::optional<std::string> found;
            if (answer.complete && answer.status == 200) found = answer.body;
            bool known = found == truth.stored;
            for (const auto& content : truth.inFlight) known = known || found == content;
            if (!answer.complete || (answer.status != 200 && answer.status != 404) || !known) {
                problems.push_back(name + " answers " + std::to_string(answer.status) + " with " +
                                   std::to_string(answer.body.size()) +
                                   " bytes: neither what was stored nor what was in flight");
            }
            truths.settle(name, found);
            if (found) stored.push_back({name, *found});
        }
        StorageCheck check = checkOf(service, stored);
        // The start's sweep has long run when the catalogue and the files
        // are read; damage that stays is reported once below.
        check.settle = std::chrono::seconds(1);
        for (std::string& problem : storageProblems(check)) problems.push_back(std::move(problem));
        for (std::string& problem : mismatchedEntries(stored)) {
            problems.push_back(std::move(problem));
        }
        // Damage stays until somebody mends it: each is told in the round
        // that made it.
        bool fresh = false;
        for (const std::string& problem : problems) {
            if (!seen.insert(problem).second) continue;
            ADD_FAILURE() << problem;
            fresh = true;
        }
        if (fresh) ++failedRounds;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::cout << "random crashes: " << rounds << " rounds in " << seconds << " s, "
              << tally.stored.load() << " uploads answered as stored, " << tally.removed.load()
              << " removals answered as done, " << unsure << " names caught mid-change, "
              << failedRounds << " rounds with new problems, " << seen.size() << " problems in all"
              << std::endl;
    for (const std::string& problem : seen) std::cout << "  " << firstLine(problem) << "\n";
}

}  // namespace
