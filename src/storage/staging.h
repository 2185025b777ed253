#pragma once

// The staging files of plain uploads in the storage root: their names, who
// owns them, and when a leftover goes.
//
// A plain upload's bytes are staged as ".upload-<host>-XXXXXX" at the top of
// the storage root: <host> is the boot id of the kernel the writing process
// runs on (32 hexadecimal digits), XXXXXX a unique choice. The writer holds
// an flock on the file from its creation until it is renamed into place or
// removed, so a file whose lock can be taken has no live writer, as far as
// the lock reaches. Between processes of one kernel it always reaches; on
// some shared file systems (NFS mounted with local_lock, some FUSE ones) not
// across hosts. Hence:
//   - lock held: a live upload, never touched;
//   - lock free and written on this kernel: its writer was killed or
//     crashed, so the file goes at once (at start and at each sweep);
//   - lock free and written elsewhere (another host, an earlier boot of this
//     one, an older version's untagged ".upload-XXXXXX" or
//     ".upload-<24 hex>"): it goes once nobody wrote to it for kStaleAfter.
// Several instances on one storage root thus never take each other's files,
// and need nothing but the files themselves: no registry of instances, and
// nothing in the storage root while no upload runs.
//
// Only regular files at the top of the storage root with exactly those
// names are ever removed; resumable uploads (".tus-*") have their own store
// and sweep (platform/tus.h).

#include <cstdint>
#include <ctime>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Far past anything a live upload spends without writing to its staging
// file: while the body arrives a byte comes at least every 60 s (a body that
// brings none for that long is abandoned), and after the last byte the file
// is only synced, the catalogue asked and the file renamed, minutes at worst.
// It also absorbs clocks of hosts that differ by minutes (on a shared file
// system the modification time is the server's).
inline constexpr std::time_t kStaleAfter = 60 * 60;

// This kernel's boot id as 32 lowercase hexadecimal digits; where the system
// does not tell it, a random id made once per process (whose files then go
// only by age, as a stranger's).
const std::string& hostTag();

// How this process's staging files begin: ".upload-" + hostTag() + "-".
std::string stagingPrefix();

// Whether `name` is a staging file's name, of this version or an older one.
bool isStagingName(std::string_view name);

enum class StagingState {
    Writing,    // a live writer holds it
    Waiting,    // no lock held, but written elsewhere too recently to judge
    Abandoned,  // no live writer: the sweep removes it
};

struct StagingFile {
    std::string name;  // inside the storage root
    std::uint64_t size = 0;
    std::time_t idle = 0;  // seconds since the last write
    StagingState state = StagingState::Abandoned;
};

// The staging files at the top of `root` and what a sweep makes of each,
// sorted by name. Changes nothing: it takes each unlocked file's lock for a
// moment, which can only make a writer creating that file wait as long.
std::vector<StagingFile> inspectStaging(const std::string& root, std::time_t now);

// Removes the staging files at the top of `root` that no live writer owns,
// except those in `keep` (named by a commit's intent still to be finished);
// how many went.
std::size_t sweepStaging(const std::string& root, std::time_t now,
                         const std::set<std::string>& keep = {});
