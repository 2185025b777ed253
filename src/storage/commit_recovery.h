#pragma once

// Finishing or discarding the commits a dead process left half done
// (storage/commit_intent.h). The catalogue's answer decides: an upload whose
// entry the catalogue committed gets its bytes put in place, any other is
// discarded; a removal the catalogue committed gets its file removed. A
// commit whose catalogue cannot be asked now stays for the next try.
//
// Run at start, before anything is served, and by every sweep; an upload or
// removal that finds an intent under the lock it takes runs it first.

#include "database/pool.h"
#include "storage/commit_intent.h"

#include <cstddef>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <vector>

// How long an intent file may stay empty: far past the moment between
// taking its lock and writing the intent.
inline constexpr std::time_t kEmptyIntentGrace = 60;

// What the catalogue says of an intent.
enum class CommitVerdict {
    Committed,     // the catalogue holds what the intent was about to do
    NotCommitted,  // it does not: the intent is discarded
    Unknown,       // it could not be asked
};

// For an upload: whether the entry under intent.link holds the bytes of
// commit intent.id. A catalogue without recorded commits is asked whether
// the entry exists and its stored file does not (a new name is finished, a
// re-upload keeps its old bytes). For a removal: whether the entry is gone.
CommitVerdict catalogueVerdict(db::Pool& pool, const CommitIntent& intent);

enum class Resolution {
    Finished,    // the disk now agrees with the catalogue's commit
    Discarded,   // the catalogue never committed it; the disk is as before
    Unresolved,  // the catalogue could not be asked; the intent stays
};

// Acts on `intent`, found under `lock`; settles the lock unless Unresolved.
// A discarded upload's staged file is left to the staging sweep (or, for a
// resumable upload, to its client and its expiry).
Resolution resolveIntent(db::Pool& pool, TargetLock& lock, const CommitIntent& intent);

struct RecoveryReport {
    std::size_t finished = 0;
    std::size_t discarded = 0;
    std::size_t unresolved = 0;
    // Staged files that intents still name (held by live commits, waiting
    // for their catalogue, or written on another host too recently to
    // judge): the staging sweep must leave them.
    std::set<std::string> stagedInUse;
};

// An intent file at the top of the storage root as a sweep would find it.
struct IntentFile {
    enum class State {
        Committing,  // its holder is alive
        Waiting,     // written on another host too recently to judge
        Abandoned,   // its holder is gone: the next sweep (or start) acts on it
    };
    std::string name;
    std::string target;  // empty when the file holds no whole intent
    State state = State::Abandoned;
    std::time_t idle = 0;  // seconds since it was written
};

// The intent files at the top of `root`, sorted by name. Changes nothing.
std::vector<IntentFile> inspectIntents(const std::string& root, std::time_t now);

// Every name at the top of `root` (a staged file, ".kept/<blob>") that an
// intent names, as staged bytes or as the blob it keeps, read without the
// locks; nothing when an intent cannot be read whole (its holder is writing
// it), so a caller that would remove what is not named waits for the next
// round.
std::optional<std::set<std::string>> namesInIntents(const std::string& root);

// Asks the sweepers to run soon rather than at their interval: a commit
// left an intent that only the catalogue's answer can finish.
void wantRecovery();
// Whether recovery was asked for since the last call; clears the request.
bool recoveryWanted();

// Every intent at the top of `root` whose holder is gone. An intent written
// on another host is judged only after kStaleAfter; an empty intent file
// (its holder died before writing) goes after a minute.
RecoveryReport recoverCommits(db::Pool& pool, const std::string& root, std::time_t now);
