#pragma once

// The disk's part of removing a catalogue entry, ordered with every other
// commit of its stored path (storage/commit_intent.h): the lock is taken and
// a removal intent written before the catalogue is asked, so a process that
// dies after the catalogue removed the entry leaves the intent, and whoever
// finds it removes the file the catalogue no longer names.

#include "database/pool.h"
#include "storage/commit_intent.h"

#include <optional>
#include <string>

// Takes the lock of stored path `target` (finishing a dead process's commit
// found there first) and writes the intent to remove it. Nothing, with
// `error` saying why, when the intent cannot be written, or when an earlier
// commit found there cannot be finished because the catalogue does not
// answer (`pending` then).
// `keep`, when not empty, is the blob the file goes to if the catalogue
// moves the entry to its trash (storage/kept_bytes.h).
std::optional<TargetLock> beginRemoval(db::Pool& pool, const std::string& target,
                                       const std::string& keep, bool& pending, std::string& error);

// The catalogue removed the entry: removes `target`, or renames it to blob
// `keep` when the catalogue kept it in the trash, and makes that durable,
// then settles the intent. errno's value on failure.
int finishRemoval(TargetLock& lock, const std::string& target, const std::string& keep = {});
