#pragma once

// Space: what the catalogue's bytes take per account (current files, kept
// versions, the trash), the quotas administrators set, and the check an
// upload asks before it sends a byte: is the name somebody else's, would the
// bytes fit. The catalogue decides all of it (db/11_space.sql); against a
// database without those objects nothing is refused here and the space
// routes answer 501.

#include "database/pool.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class OptionalFeature;

// The feature the space objects make (told once on standard error when the
// catalogue lacks them).
OptionalFeature& spaceFeature();

// Why an upload may not go ahead, with the text its client is shown.
struct SpaceRefusal {
    enum class Kind : std::uint8_t {
        NotOwner,  // the name is somebody else's entry, and the user may not replace it
        Quota,     // the bytes would take the account past its quota
        Account,   // the account may not upload at all (unknown or locked)
    };
    Kind kind;
    std::string message;
};

// One name of an upload check.
struct NameCheck {
    std::string name;
    bool exists = false;
    std::int64_t id = 0;
    std::string owner;
    bool mayReplace = true;
};

// An account's space, in bytes; quota 0: none.
struct SpaceQuota {
    std::int64_t used = 0;
    std::int64_t limit = 0;
    bool fits = true;
};

enum class CheckOutcome : std::uint8_t {
    Answered,
    Refused,      // the account may not upload (unknown or locked)
    BadRequest,   // more than the catalogue takes, or a negative size
    Unavailable,  // the catalogue has no space objects
    Failed,       // the database could not be asked
};

// Asks the catalogue about `names` (their download links, as an upload of them
// now would get) and `bytes` more for `account`. `rows` follows `names`.
CheckOutcome checkUpload(db::Pool& pool, const std::string& account,
                         const std::vector<std::string>& names, std::uint64_t bytes,
                         std::vector<NameCheck>& rows, SpaceQuota& quota);

// The refusal for `account` uploading `fileName` with `bytes`, or nothing
// when it may go ahead (or the catalogue cannot tell: the upload's own commit
// still decides).
std::optional<SpaceRefusal> uploadRefusal(db::Pool& pool, const std::string& account,
                                          std::string_view fileName, std::uint64_t bytes);

// The quota message: "空间不足：配额 X，已用 Y，本次 Z".
std::string quotaMessage(const SpaceQuota& quota, std::uint64_t bytes);

// Bytes as people read them ("1.5 MB"; below 1024: "512 B").
std::string readableBytes(std::int64_t bytes);

// Held from the quota check of an upload to the end of its commit, so two
// commits of accounts with a quota cannot both pass one check in this
// process. Accounts without a quota pass without waiting.
class QuotaGate {
public:
    QuotaGate() = default;
    QuotaGate(const QuotaGate&) = delete;
    QuotaGate& operator=(const QuotaGate&) = delete;

    // The quota refusal for `bytes` more, or nothing (holding the gate when
    // the account has a quota).
    std::optional<SpaceRefusal> admit(db::Pool& pool, const std::string& account,
                                      std::uint64_t bytes);

private:
    std::unique_lock<std::mutex> lock_;
};

// The catalogue's bytes by kind, read at most once a minute.
struct SpaceTotals {
    bool known = false;
    std::int64_t current = 0;
    std::int64_t versions = 0;
    std::int64_t trash = 0;
};
SpaceTotals spaceTotals(db::Pool& pool);

// Appends varnelo_storage_bytes{kind} when the catalogue counts space.
void renderSpaceMetrics(db::Pool& pool, std::string& out);
