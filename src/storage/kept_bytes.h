#pragma once

// The bytes the catalogue keeps after they stopped being an entry's current
// file: earlier versions and trashed entries. They stay on the storage root,
// renamed (never copied) into ".kept/<blob>", where <blob> is 32 lowercase
// hexadecimal digits chosen at random when the bytes are kept; the catalogue
// (db/10_versions_trash.sql) says what each blob is. A blob only appears
// after the catalogue recorded it, by a rename under the stored path's
// commit lock (storage/commit_intent.h), and goes after the catalogue forgot
// it; a blob the catalogue forgot but a crash left behind goes with the
// orphan sweep.

#include "database/pool.h"

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Whether re-uploads keep what they replace and removals go to the trash:
// false once the catalogue was found without them (db/10), so that they are
// not asked for in vain on every commit; true again when the retention job
// finds them.
bool versionsKept();
void setVersionsKept(bool kept);
bool trashKept();
void setTrashKept(bool kept);

// The folder of the kept bytes at the top of the storage root.
inline constexpr std::string_view kKeptDirectory = ".kept";

bool isBlobName(std::string_view name);
// A fresh blob name.
std::string newBlobName();
// ".kept/<blob>": the name the commit intents use, relative to the root.
std::string keptName(std::string_view blob);
// The blob of such a name; nothing when `name` is not one.
std::optional<std::string> keptBlobOf(std::string_view name);
// The blob's path under the storage root.
std::string keptPath(std::string_view blob);

// Whether blob `blob` holds bytes (a regular file) under the storage root.
bool keptBytesPresent(std::string_view blob);

// Renames stored path `from` to blob `blob` and makes that durable; errno's
// value on failure (ENOENT: there was nothing to keep).
int keepBytes(const std::string& from, const std::string& blob);

// Gives the bytes at stored path `from`, which a rename is about to replace,
// the name of blob `blob` too (a hard link: the same bytes, no copy), so that
// readers of `from` find a file at every instant; on a file system without
// hard links, keepBytes. errno's value on failure, as keepBytes.
int keepReplacedBytes(const std::string& from, const std::string& blob);

// Removes the blobs the catalogue no longer knows; how many went.
std::size_t removeKept(const std::vector<std::string>& blobs);

// Whether the catalogue keeps bytes under `blob` (a version or a trashed
// entry names it); nothing when it cannot be asked. False on a catalogue
// without versions and trash.
std::optional<bool> blobKnown(db::Pool& pool, const std::string& blob);

// Removes the blobs under the storage root that the catalogue does not know
// and no commit intent names, once they have been there (by their inode's
// change time, which a rename sets) longer than kStaleAfter; how many went.
// Nothing happens when the catalogue cannot be asked.
std::size_t sweepKeptOrphans(db::Pool& pool, std::time_t now);
