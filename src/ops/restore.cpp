/*
 * Puts a backup directory back into an empty storage root and an empty database. Every
 * precondition is checked before the first change: manifest, dump digest, configuration, root and
 * database. The files are then placed by hard link or copy and hashed on the way, with each path
 * noted in a ledger that can be undone. The catalogue dump is loaded only once all files are in
 * place and synced, since the rows cannot be taken back the way files can. The exit status of a
 * completed restore is that of the verify pass run at the end.
 */
#include "config/config.h"
#include "database/pool.h"
#include "ops/backup.h"
#include "ops/db_client.h"
#include "ops/dump_reader.h"
#include "ops/manifest.h"
#include "ops/object_store.h"
#include "ops/verify.h"
#include "platform/codec/sha256.h"
#include "platform/system/descriptor.h"
#include "storage/kept_bytes.h"
#include "storage/storage_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Hidden names count as content, so a root holding a single dot file is not empty. A directory
// that cannot be opened also answers false, which makes the caller refuse instead of restoring
// into something it could not look at.
bool emptyDirectory(const std::string& path) {
    DIR* handle = ::opendir(path.c_str());
    if (handle == nullptr) return false;
    bool empty = true;
    while (const dirent* entry = ::readdir(handle)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(handle);
    return empty;
}

// What the restore made in the storage root, so a refusal part-way takes it
// all back and leaves the root as it found it.
class Placed {
public:
    void file(std::string path) { files_.push_back(std::move(path)); }
    void directory(std::string path) { dirs_.push_back(std::move(path)); }
    const std::vector<std::string>& directories() const { return dirs_; }
    // Files go before directories because rmdir removes only empty ones. Directories go in reverse
    // order of creation, so a root made by this run, recorded first, is removed last. Clearing the
    // lists makes a second call do nothing.
    void undo() {
        for (const auto& f : files_) ::unlink(f.c_str());
        for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) ::rmdir(it->c_str());
        files_.clear();
        dirs_.clear();
    }

private:
    std::vector<std::string> files_;
    std::vector<std::string> dirs_;
};

// One restore, run once. The link-or-copy choice, the set of parent directories handled and the
// read buffer carry over from one object to the next.
class Restore {
public:
    Restore(std::string dir, bool copyOnly, bool partial)
        : dir_(std::move(dir)), link_(!copyOnly), partial_(partial) {}

    // Up to the creation of the Placed ledger nothing has been written, so those failures simply
    // refuse. After the first file is placed, a failure has to go through undo().
    int run() {
        const auto start = std::chrono::steady_clock::now();
        std::string error;
        ops::Manifest m;
        if (!ops::readManifest(dir_, m, error)) return refuse(error);
        if (!m.whole && !partial_) {
            return refuse(dir_ +
                          " holds a backup that is not whole (its manifest marks entries "
                          "without their file); not restored (--partial restores the rest)");
        }
        const std::string dumpPath = dir_ + "/" + m.dumpName;
        std::uint64_t dumpSize = 0;
        // The whole dump is read and compared before storage or database is touched, so a damaged
        // dump is found while refusing still costs nothing. It is read a second time in load().
        const auto dumpDigest = platform::sha256File(dumpPath, &dumpSize);
        if (!dumpDigest || platform::digestHex(*dumpDigest) != m.dumpSha256 ||
            dumpSize != m.dumpSize) {
            return refuse("damaged backup: " + dumpPath +
                          " is missing or does not match its digest in the manifest");
        }
        Config cfg;
        if (!cfg.LoadConfig()) return refuse("cannot read ./conf/config.json");
        const std::string root = storageRoot();
        struct stat st {};
        bool rootMissing = false;
        // lstat does not follow a final symlink, so a root that is itself a link fails the
        // directory test and is refused. Only ENOENT is acceptable as an error: the root is then
        // made further down.
        if (::lstat(root.c_str(), &st) != 0) {
            if (errno != ENOENT)
                return refuse("cannot look at " + root + ": " + ops::errnoText(errno));
            rootMissing = true;
        } else if (!S_ISDIR(st.st_mode) || !emptyDirectory(root)) {
            return refuse("the storage root " + root +
                          " is not empty; restore never overwrites stored files");
        }
        // Last of the preconditions; the root is created only after the database has been found
        // empty.
        if (!databaseEmpty(cfg, error)) return refuse(error);

        Placed placed;
        if (rootMissing) {
            // mkdir makes one level only, so the directory above the root must already exist. The
            // mode is narrowed by the process umask.
            if (::mkdir(root.c_str(), 0777) != 0) {
                return refuse("cannot make " + root + ": " + ops::errnoText(errno));
            }
            placed.directory(root);
        }
        // Problems abort the restore, skipped entries do not. The loops carry on after a problem,
        // so one run reports every bad object instead of just the first.
        std::size_t problems = 0;
        std::uint64_t bytes = 0;
        std::size_t skipped = 0;
        for (const auto& e : m.entries) {
            if (e.state != "ok") {
                // Only reachable with --partial: the entry goes in without
                // its file, and the closing checks report it missing.
                std::fprintf(stderr, "restore: entry %lld (%s): not in the backup (%s)\n",
                             static_cast<long long>(e.id), e.path.c_str(), e.state.c_str());
                ++skipped;
                continue;
            }
            if (!place(e, placed, bytes)) ++problems;
        }
        std::size_t keptPlaced = 0;
        for (const auto& k : m.kept) {
            const std::string what = describe(k);
            if (k.state != "ok") {
                std::fprintf(stderr, "restore: %s (blob %s): not in the backup (%s)\n",
                             what.c_str(), k.blob.c_str(), k.state.c_str());
                ++skipped;
                continue;
            }
            // The manifest said it is a blob's name; asked again here, as
            // it becomes a path.
            if (!isBlobName(k.blob)) {
                std::fprintf(stderr, "restore: %s: \"%s\" is not a blob's name\n", what.c_str(),
                             k.blob.c_str());
                ++problems;
                continue;
            }
            if (!placeObject(keptPath(k.blob), k.sha256, k.size, what, placed, bytes)) {
                ++problems;
            } else {
                ++keptPlaced;
            }
        }
        // Syncing comes before the catalogue is loaded, so that rows do not outlive the files they
        // name if the machine goes down. With problems already counted the files are about to be
        // removed, and syncing them would be wasted.
        if (problems == 0) {
            if (!ops::syncFileSystem(root, error)) {
                std::fprintf(stderr, "restore: %s\n", error.c_str());
                ++problems;
            }
            for (const auto& d : placed.directories()) {
                if (!ops::syncDirectory(d, error)) {
                    std::fprintf(stderr, "restore: %s\n", error.c_str());
                    ++problems;
                }
            }
            // A root that existed beforehand is not in the ledger, yet it gained new directory
            // names, so it is synced here. A root made by this run was covered by the loop above.
            if (!rootMissing && !ops::syncDirectory(root, error)) ++problems;
        }
        if (problems > 0) {
            placed.undo();
            std::fprintf(stderr, "restore: %zu entr%s could not be restored; nothing was changed\n",
                         problems, problems == 1 ? "y" : "ies");
            return 1;
        }
        // The load comes last because only the file side can be rolled back: undo() removes the
        // placed files, while statements the client has already run stay in the database.
        if (!load(cfg, dumpPath)) {
            placed.undo();
            std::fprintf(stderr,
                         "restore: loading the catalogue failed; the stored files were taken "
                         "back, and the database %s may hold part of the dump: empty it before "
                         "trying again\n",
                         cfg.Db.Db.c_str());
            return 1;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The entry count includes those without a file, and the skipped count covers both entries
        // and kept files. Ten entries with two missing, plus one missing kept file, print as 10
        // entries and 3 without their file.
        std::printf(
            "restore: %zu entries, %zu kept files, %llu bytes placed (%s), %zu without their "
            "file, catalogue loaded, %.1f s\n",
            m.entries.size(), keptPlaced, static_cast<unsigned long long>(bytes),
            link_ ? "hard links" : "copies", skipped, seconds);
        // Flushed so that the summary is visible before the long verification starts, even when
        // stdout is a pipe or a file.
        std::fflush(stdout);
        // The same checks as `varnelo verify`, reading every file again.
        std::string verify = "verify";
        std::string self = "varnelo";
        std::string rate = "--rate";
        std::string unbounded = "0";
        // runVerify reads its options from index 2, so the first two strings only fill the places
        // of program and subcommand. The vector has five elements with the closing null, giving an
        // argc of 4. Rate 0 replaces the default of 64 MiB per second.
        std::vector<char*> args = {self.data(), verify.data(), rate.data(), unbounded.data(),
                                   nullptr};
        // Verify counts an entry without its file as a problem, so a --partial restore that
        // skipped entries ends with status 1 although its catalogue was loaded.
        return runVerify(static_cast<int>(args.size() - 1), args.data());
    }

private:
    int refuse(const std::string& why) {
        std::fprintf(stderr, "restore: %s\n", why.c_str());
        return 1;
    }

    // Counts tables, views and routines of the selected schema in one number. A failed connection
    // or query returns false with the reason in error, the same as a database that holds
    // something, so the caller needs only one test.
    bool databaseEmpty(const Config& cfg, std::string& error) {
        auto pool = db::initDb(cfg.Db, error, {1, 1});
        if (!pool) return false;
        db::Cursor cur =
            db::call(*pool, db::Retry::OnLostConnection,
                     "SELECT (SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                     "DATABASE()) + (SELECT COUNT(*) FROM information_schema.ROUTINES WHERE "
                     "ROUTINE_SCHEMA = DATABASE())",
                     {});
        // No count can be -1, so a value that was not filled in could not pass for an empty
        // database.
        std::int64_t objects = -1;
        if (!cur.ok() || !cur.firstRow() || !cur.scan(objects)) {
            error = "cannot ask the database " + cfg.Db.Db + ": " +
                    (cur.ok() ? std::string("no answer") : cur.error());
            return false;
        }
        if (objects != 0) {
            error = "the database " + cfg.Db.Db + " is not empty (" + std::to_string(objects) +
                    " tables and routines); restore only loads into an empty one";
            return false;
        }
        return true;
    }

    // Gives the wording used in messages, such as "version 7 of entry 12" or "trashed entry 12".
    static std::string describe(const ops::KeptEntry& k) {
        return k.trash ? "trashed entry " + std::to_string(k.fileId)
                       : "version " + std::to_string(k.versionId) + " of entry " +
                             std::to_string(k.fileId);
    }

    // One entry's file at its stored path, from its object, checked against
    // the manifest's digest.
    bool place(const ops::ManifestEntry& e, Placed& placed, std::uint64_t& bytes) {
        // The path comes from the manifest and is about to become a place to write, so it must
        // have the form of a stored path. Only whether the result is empty matters; the link
        // itself is not used.
        const std::string link = linkOfStoredPath(e.path);
        if (link.empty()) {
            std::fprintf(stderr, "restore: entry %lld: %s is not a stored path\n",
                         static_cast<long long>(e.id), e.path.c_str());
            return false;
        }
        return placeObject(e.path, e.sha256, e.size, "entry " + std::to_string(e.id), placed,
                           bytes);
    }

    // The object of digest `sha256` at `target` (a stored path or a kept
    // blob's), its directory made when missing; checked against the digest
    // and, when known, the size.
    bool placeObject(const std::string& target, const std::string& sha256, std::int64_t expected,
                     const std::string& what, Placed& placed, std::uint64_t& bytes) {
        // Everything before the last slash: for /data/ab/cd the parent is /data/ab. A parent
        // already in made_ skips the mkdir, so many files in one directory cost one call and one
        // ledger record.
        const std::string parent = target.substr(0, target.rfind('/'));
        if (made_.count(parent) == 0) {
            if (::mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST) {
                std::fprintf(stderr, "restore: cannot make %s: %s\n", parent.c_str(),
                             ops::errnoText(errno).c_str());
                return false;
            }
            made_.insert(parent);
            placed.directory(parent);
        }
        const std::string object = dir_ + "/files/" + sha256;
        // The object is opened once and used through this descriptor, so the bytes that are hashed
        // belong to the same file that is linked or copied. O_NOFOLLOW makes an object that is a
        // symlink count as absent.
        const platform::Descriptor in(::open(object.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (in.fd() < 0) {
            std::fprintf(stderr, "restore: damaged backup: %s has no object %s\n", what.c_str(),
                         object.c_str());
            return false;
        }
        std::string error;
        std::uint64_t size = 0;
        std::optional<std::string> digest;
        if (link_) {
            // Linking through /proc/self/fd names the file already open instead of looking up its
            // path again. The entry there is a symlink, so AT_SYMLINK_FOLLOW is needed to link the
            // file behind it. The stored file then shares its inode with the backup: writing to
            // one in place would change the other, which --copy avoids.
            const std::string self = "/proc/self/fd/" + std::to_string(in.fd());
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) ==
                0) {
                // Recorded before the digest is judged, so that undo() also removes a link whose
                // content turns out to be wrong.
                placed.file(target);
                digest = ops::hashFd(in.fd(), size, buffer_);
            } else if (errno == EXDEV || errno == EPERM || errno == EMLINK) {
                // Another filesystem, a refusal to hard-link or a full link count is no reason to
                // fail: control falls through to the copy below. The switch stays off for the rest
                // of the run, so later objects are copied without trying a link.
                link_ = false;
            } else {
                std::fprintf(stderr, "restore: cannot link %s: %s\n", target.c_str(),
                             ops::errnoText(errno).c_str());
                return false;
            }
        }
        if (!link_) {
            digest = ops::copyHashed(in.fd(), target, size, buffer_, error);
            if (!digest) {
                std::fprintf(stderr, "restore: %s\n", error.c_str());
                return false;
            }
            placed.file(target);
        }
        // A negative expected size means the manifest does not know it, and the digest alone
        // decides. With -1 any length passes if the digest matches; with 4096 the object must also
        // be exactly 4096 bytes.
        if (!digest || *digest != sha256 ||
            (expected >= 0 && static_cast<std::int64_t>(size) != expected)) {
            std::fprintf(stderr,
                         "restore: damaged backup: object %s of %s holds %s, %llu bytes; the "
                         "manifest says %s, %lld bytes\n",
                         object.c_str(), what.c_str(),
                         digest ? digest->c_str() : "unreadable bytes",
                         static_cast<unsigned long long>(size), sha256.c_str(),
                         static_cast<long long>(expected));
            return false;
        }
        // Reached only after the check, so the total in the summary leaves out objects that were
        // refused.
        bytes += size;
        return true;
    }

    // Streams the dump into the mariadb client, each trigger and routine
    // owned by the restoring account.
    bool load(const Config& cfg, const std::string& dumpPath) {
        std::string error;
        auto defaults = ops::ClientDefaults::create(cfg.Db, error);
        if (!defaults) {
            std::fprintf(stderr, "restore: %s\n", error.c_str());
            return false;
        }
        int fds[2];
        // Close-on-exec keeps the started client from inheriting the write end. If it held one, it
        // would never see the end of its own input.
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        platform::Descriptor readEnd(fds[0]);
        platform::Descriptor writeEnd(fds[1]);
        const pid_t pid = ops::spawn(ops::loadArguments(defaults->path(), cfg.Db.Db), readEnd.fd(),
                                     STDERR_FILENO, error);
        // The parent gives up its read end so that writes fail once the client is gone. If it kept
        // it, the pipe would fill up and the write would block for good.
        readEnd.close();
        if (pid < 0) {
            std::fprintf(stderr, "restore: cannot start %s\n", error.c_str());
            return false;
        }
        // A client that gives up closes the pipe: that is its exit status's
        // story, not a reason to die of SIGPIPE.
        std::signal(SIGPIPE, SIG_IGN);
        std::ifstream in(dumpPath, std::ios::binary);
        std::string line;
        bool written = true;
        // getline drops the newline, so it is put back after the line has been rewritten. The dump
        // passes through one line at a time and is not held in memory whole.
        while (written && std::getline(in, line)) {
            std::string out = ops::withoutDefiner(line);
            out += '\n';
            written = platform::writeAll(writeEnd.fd(), out);
        }
        // Must come before the wait: the client reads until end of input, which arrives only when
        // this end is closed. In the other order both processes would wait for each other.
        writeEnd.close();
        const int status = ops::waitChild(pid);
        // The exit status alone is not enough. A read error ends the loop just like the end of the
        // file, and the client could then finish with status 0 on a shortened dump; in.bad() tells
        // the two apart.
        if (status != 0 || !written || in.bad()) {
            std::fprintf(stderr, "restore: mariadb ended with status %d\n", status);
            return false;
        }
        return true;
    }

    std::string dir_;
    // Starts as the opposite of --copy and can only go from true to false.
    bool link_;
    bool partial_;
    std::set<std::string> made_;
    ops::ReadBuffer buffer_ = ops::readBuffer();
};

}  // namespace

// Returns 2 for wrong usage, 1 when the restore refuses or fails, and otherwise what verify
// returns.
int runRestore(int argc, char** argv) {
    bool copy = false;
    bool partial = false;
    std::string dir;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--copy") {
            copy = true;
        } else if (arg == "--partial") {
            partial = true;
        } else if (dir.empty() && !arg.empty() && arg.front() != '-') {
            // Only the first plain argument is taken as the directory; a second one, an empty one
            // or an unknown option falls through to the usage text. A directory whose name begins
            // with a dash can be given as ./-name.
            dir = arg;
        } else {
            std::fputs("usage: varnelo restore [--copy] [--partial] DIR\n", stderr);
            return 2;
        }
    }
    if (dir.empty()) {
        std::fputs("usage: varnelo restore [--copy] [--partial] DIR\n", stderr);
        return 2;
    }
    return Restore(dir, copy, partial).run();
}
