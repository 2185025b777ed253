/*
 * Checks the intent records that describe placing or removing a stored file, and the lock on the
 * stored path that each belongs to. Two tests work on text alone: what renders must parse back,
 * damaged or foreign text must be refused, and a path must give its one file name. The other three
 * use real lock files in a temporary directory, for what a holder leaves behind, for exclusion
 * between threads and for a holder that is killed. placeIntent supplies the full record that they
 * alter or write.
 */
#include "storage/commit_intent.h"

#include "storage/kept_bytes.h"
#include "storage/staging.h"
#include "storage/storage_tree.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "intent-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    // Not copyable: two objects with one path would each remove the directory, the first while the
    // other still used it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() { fs::remove_all(path_); }
    std::string path() const { return path_.string(); }

private:
    fs::path path_;
};

// The parentheses matter: in braces, 32 and 'a' would be read as a list of two characters.
const std::string kYear(32, 'a');
const std::string kName = "0123456789abcdef0123456789abcdef";

std::string target() { return storageRoot() + "/" + kYear + "/" + kName; }

// The fields have the shapes the parser accepts, such as 64 characters for the digest and 32 for
// the resumable id. The refused cases start from this record, so a refusal comes from the one
// thing they change.
CommitIntent placeIntent() {
    CommitIntent intent;
    intent.kind = CommitIntent::Kind::Place;
    intent.id = newCommitId();
    intent.host = hostTag();
    intent.target = target();
    intent.link = downloadLink(kYear, kName);
    intent.staged = stagingPrefix() + "Ab12Cd";
    intent.sha256 = std::string(64, 'e');
    intent.size = 12345;
    intent.resumable = std::string(32, '9');
    intent.resumableResult = R"({"state":"成功","code":"成功","message":"上传成功"})";
    return intent;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(CommitIntentTest, WhatIsWrittenReadsBackAndNothingElseDoes) {
    const CommitIntent place = placeIntent();
    const auto back = parseIntent(renderIntent(place));
    ASSERT_TRUE(back);
    // Comparing the rendered texts covers each field that is written out, without an equality
    // operator on the type.
    EXPECT_EQ(renderIntent(*back), renderIntent(place));
    EXPECT_EQ(back->staged, place.staged);
    EXPECT_EQ(back->size, place.size);
    EXPECT_EQ(back->resumableResult, place.resumableResult);

    // A removal has no staged name, digest, size or resumable id, and must parse without them.
    CommitIntent remove;
    remove.kind = CommitIntent::Kind::Remove;
    remove.id = newCommitId();
    remove.host = hostTag();
    remove.target = target();
    remove.link = downloadLink(kYear, kName);
    const auto removeBack = parseIntent(renderIntent(remove));
    ASSERT_TRUE(removeBack);
    EXPECT_EQ(removeBack->kind, CommitIntent::Kind::Remove);
    EXPECT_EQ(removeBack->target, remove.target);

    // Kept bytes: a re-upload or removal naming the blob its replaced bytes
    // go to, and a restore whose staged bytes are a blob.
    CommitIntent restore = placeIntent();
    restore.staged = keptName(std::string(32, 'a'));
    // A place intent may lack its digest when the staged bytes are a kept blob; it reads back as
    // empty.
    restore.sha256.clear();
    restore.keep = std::string(32, 'b');
    const auto restoreBack = parseIntent(renderIntent(restore));
    ASSERT_TRUE(restoreBack);
    EXPECT_EQ(restoreBack->staged, ".kept/" + std::string(32, 'a'));
    EXPECT_EQ(restoreBack->keep, restore.keep);
    EXPECT_EQ(restoreBack->sha256, "");
    remove.keep = std::string(32, 'c');
    EXPECT_EQ(parseIntent(renderIntent(remove))->keep, remove.keep);

    // Anything a crash mid-write or a stranger can leave is no intent: acted
    // on, it could rename the wrong file or remove one outside the tree.
    const std::string whole = renderIntent(place);
    // Changes the first match in a copy of the whole record. The check on the position makes a
    // case fail when its text is no longer in the record, as it would then not test what it names.
    const auto with = [&](const std::string& from, const std::string& to) {
        std::string text = whole;
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    // Some cases are nearly right on purpose. The target with dot segments starts with the storage
    // root, so a check of the prefix alone would let it through. The link of another target swaps
    // directory and name, both 32 hex digits, so its shape is fine and it has to be compared with
    // the target.
    const struct {
        const char* what;
        std::string text;
    } refused[] = {
        {"empty", ""},
        {"cut before its last line", whole.substr(0, whole.size() - 4)},
        {"cut mid-line", whole.substr(0, whole.size() / 2)},
        {"a line after the last", whole + "kind place\n"},
        {"an unknown key", with("kind place\n", "kind place\nowner x\n")},
        {"another version", with("varnelo-intent 1", "varnelo-intent 2")},
        {"a short id", with("id " + place.id, "id abc")},
        {"a target outside the tree", with("target " + place.target, "target /etc/passwd")},
        {"a target with dot segments",
         with("target " + place.target, "target " + storageRoot() + "/../" + kName)},
        {"a link of another target",
         with("link " + place.link, "link " + downloadLink(kName, kYear))},
        {"a staged path, not a name", with("staged " + place.staged, "staged ../x")},
        {"a staged name that is not a dot file", with("staged " + place.staged, "staged x")},
        {"a staged name of the parent", with("staged " + place.staged, "staged ..")},
        {"a digest that is not one", with("sha256 " + place.sha256, "sha256 xyz")},
        {"a size that is not a number", with("size 12345", "size 12x")},
        {"a resumable id that is not one",
         with("resumable " + place.resumable, "resumable ../../x")},
        {"a kept blob that is not one", with("staged " + place.staged, "staged .kept/../x")},
        {"a kept blob in upper case",
         with("staged " + place.staged, "staged .kept/" + std::string(32, 'A'))},
        {"a keep that is not a blob", with("kind place\n", "kind place\nkeep ../x\n")},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(parseIntent(c.text));
    }
}

// Directory and name are both part of the file name, so two commits to one path meet at the same
// lock file, and commits to different paths do not.
TEST(CommitIntentTest, OneIntentFileNamePerStoredPath) {
    const auto name = intentNameOf(target());
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, ".commit-" + kYear + "-" + kName);
    EXPECT_TRUE(isIntentName(*name));
    // Another root, a path one level short, one a level too deep, and one outside the tree
    // altogether.
    for (const std::string& other :
         {std::string("./elsewhere/") + kYear + "/" + kName, storageRoot() + "/" + kYear,
          storageRoot() + "/" + kYear + "/" + kName + "/x", std::string("/etc/passwd")}) {
        EXPECT_FALSE(intentNameOf(other)) << other;
    }
    // A missing part, a trailing character, a wrong separator and the prefix of an upload.
    for (const std::string& other :
         {std::string(".commit-") + kYear, ".commit-" + kYear + "-" + kName + "x",
          ".commit-" + kYear + "_" + kName, ".upload-" + kYear + "-" + kName}) {
        EXPECT_FALSE(isIntentName(other)) << other;
    }
}

// Each block holds the lock for its own length, and the checks between blocks look at what its
// release left on disk.
TEST(CommitIntentTest, TheLockKeepsAWrittenIntentAndDropsAnEmptyOne) {
    const TempDir dir;
    const fs::path file = fs::path(dir.path()) / *intentNameOf(target());
    std::string error;
    {
        auto lock = TargetLock::acquire(dir.path(), target(), error);
        ASSERT_TRUE(lock) << error;
        EXPECT_FALSE(lock->pending());
        EXPECT_TRUE(fs::exists(file));
        // Held: a sweep does not get it.
        EXPECT_FALSE(TargetLock::tryAcquire(dir.path(), file.filename().string()));
    }
    EXPECT_FALSE(fs::exists(file)) << "a lock that wrote nothing leaves nothing";

    const CommitIntent intent = placeIntent();
    {
        auto lock = TargetLock::acquire(dir.path(), target(), error);
        ASSERT_TRUE(lock) << error;
        ASSERT_TRUE(lock->write(intent, error)) << error;
    }
    ASSERT_TRUE(fs::exists(file)) << "a written intent outlives its holder";
    // The file holds the rendered text and nothing more; the parser refuses even one extra line.
    EXPECT_EQ(readFile(file), renderIntent(intent));
    {
        // Goes by the file name where acquire takes the stored path, as a sweep of the directory
        // has only names.
        auto found = TargetLock::tryAcquire(dir.path(), file.filename().string());
        ASSERT_TRUE(found);
        ASSERT_TRUE(found->pending());
        EXPECT_EQ(found->pending()->id, intent.id);
        // Looked at, not acted on: it stays.
        found->leave();
    }
    EXPECT_TRUE(fs::exists(file));
    {
        // leave has changed nothing, so this holder finds the intent still pending. After settle
        // the file is gone once the block ends.
        auto lock = TargetLock::acquire(dir.path(), target(), error);
        ASSERT_TRUE(lock) << error;
        ASSERT_TRUE(lock->pending());
        lock->settle();
    }
    EXPECT_FALSE(fs::exists(file));
}

// The holder removes the file when it is done; a waiter that got the lock
// of the removed file must not think it holds the path's lock, or two
// commits of one name would run at once.
TEST(CommitIntentTest, WaitersGetTheLockOneAtATimeEvenAsTheFileIsRemoved) {
    // Four threads take the lock 50 times each. None writes an intent, so each release removes the
    // file, often while others are waiting on it.
    const TempDir dir;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    std::vector<std::thread> committers;
    for (int t = 0; t < 4; ++t) {
        committers.emplace_back([&] {
            for (int round = 0; round < 50; ++round) {
                std::string error;
                auto lock = TargetLock::acquire(dir.path(), target(), error);
                ASSERT_TRUE(lock) << error;
                // Counted up after the lock is taken and down before it is released at the end of
                // the round, so two holders at once would show as 2.
                const int now = ++inside;
                int seen = most.load();
                // Raises most to now. A failed exchange reloads seen, so the loop ends once this
                // value is stored or another thread has stored one at least as high.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                // Holds the lock long enough for the other threads to reach acquire and wait.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                --inside;
                ++done;
            }
        });
    }
    for (auto& c : committers) c.join();
    // 4 times 50 rounds. A failed ASSERT inside the lambda only ends that thread's work, so the
    // total shows whether all rounds ran.
    EXPECT_EQ(done, 200);
    EXPECT_EQ(most, 1);
    EXPECT_FALSE(fs::exists(fs::path(dir.path()) / *intentNameOf(target())));
}

// Across processes too: the lock is an flock, which a dead holder loses at
// once, so its intent is there for the next one to act on.
TEST(CommitIntentTest, AKilledHoldersIntentIsFoundByTheNext) {
    const TempDir dir;
    const CommitIntent intent = placeIntent();
    // The child opens the lock file after the fork. An flock belongs to the open file, so the
    // parent shares no descriptor that would keep the lock alive.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string error;
        auto lock = TargetLock::acquire(dir.path(), target(), error);
        // A failure leaves with status 1, which the WIFSIGNALED check below tells apart from the
        // kill. SIGKILL runs no destructors, so the intent stays just as a crash would leave it.
        if (!lock || !lock->write(intent, error)) ::_exit(1);
        ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    // The child must be gone before the parent asks for the lock; its end is what releases it.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    std::string error;
    auto lock = TargetLock::acquire(dir.path(), target(), error);
    ASSERT_TRUE(lock) << error;
    ASSERT_TRUE(lock->pending());
    EXPECT_EQ(lock->pending()->id, intent.id);
    EXPECT_EQ(lock->pending()->staged, intent.staged);
}

}  // namespace
