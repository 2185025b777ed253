#pragma once

// The space routes, for signed-in users; the catalogue decides who may see
// and set what (db/11_space.sql). Without its objects they answer 501.
//
//   POST /api/upload/check  names (JSON array of file names, at most 1000),
//                           sizes (JSON array of byte sizes, same order,
//                           optional): per name whether it exists, whose it is
//                           and whether the caller may replace it; whether
//                           the sizes fit the caller's quota
//   POST /api/space/mine    the caller's bytes by kind and quota
//   POST /api/space/users   every account's (administrators)
//   POST /api/users/quota   account, bytes (0 removes it): sets a quota
//                           (administrators)

#include "api/envelope.h"
#include "api/route.h"
#include "database/pool.h"
#include "platform/codec/json_writer.h"

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

struct NameCheckRow {
    std::string Name;
    bool Exists = false;
    std::int64_t Id = 0;
    std::string Owner;
    bool MayReplace = true;
    static constexpr auto jsonFields =
        std::make_tuple(platform::jsonField("name", &NameCheckRow::Name),
                        platform::jsonField("exists", &NameCheckRow::Exists),
                        platform::jsonField("id", &NameCheckRow::Id),
                        platform::jsonField("owner", &NameCheckRow::Owner),
                        platform::jsonField("mayReplace", &NameCheckRow::MayReplace));
};

struct QuotaState {
    std::int64_t Used = 0;
    std::int64_t Limit = 0;  // 0: none
    bool Fits = true;
    static constexpr auto jsonFields =
        std::make_tuple(platform::jsonField("used", &QuotaState::Used),
                        platform::jsonField("limit", &QuotaState::Limit),
                        platform::jsonField("fits", &QuotaState::Fits));
};

struct UploadCheckResp : Envelope {
    std::vector<NameCheckRow> Rows;
    QuotaState Quota;
    static constexpr auto jsonFields =
        std::tuple_cat(Envelope::jsonFields,
                       std::make_tuple(platform::jsonField("rows", &UploadCheckResp::Rows),
                                       platform::jsonField("quota", &UploadCheckResp::Quota)));
};

struct SpaceMineResp : Envelope {
    std::int64_t Current = 0;
    std::int64_t Versions = 0;
    std::int64_t Trash = 0;
    std::int64_t Total = 0;
    std::int64_t Quota = 0;  // 0: none
    static constexpr auto jsonFields =
        std::tuple_cat(Envelope::jsonFields,
                       std::make_tuple(platform::jsonField("current", &SpaceMineResp::Current),
                                       platform::jsonField("versions", &SpaceMineResp::Versions),
                                       platform::jsonField("trash", &SpaceMineResp::Trash),
                                       platform::jsonField("total", &SpaceMineResp::Total),
                                       platform::jsonField("quota", &SpaceMineResp::Quota)));
};

struct SpaceUserRow {
    std::string Account;
    std::int64_t Current = 0;
    std::int64_t Versions = 0;
    std::int64_t Trash = 0;
    std::int64_t Total = 0;
    std::int64_t Quota = 0;
    static constexpr auto jsonFields =
        std::make_tuple(platform::jsonField("account", &SpaceUserRow::Account),
                        platform::jsonField("current", &SpaceUserRow::Current),
                        platform::jsonField("versions", &SpaceUserRow::Versions),
                        platform::jsonField("trash", &SpaceUserRow::Trash),
                        platform::jsonField("total", &SpaceUserRow::Total),
                        platform::jsonField("quota", &SpaceUserRow::Quota));
};

struct SpaceTotalsRow {
    std::int64_t Current = 0;
    std::int64_t Versions = 0;
    std::int64_t Trash = 0;
    std::int64_t Total = 0;
    static constexpr auto jsonFields =
        std::make_tuple(platform::jsonField("current", &SpaceTotalsRow::Current),
                        platform::jsonField("versions", &SpaceTotalsRow::Versions),
                        platform::jsonField("trash", &SpaceTotalsRow::Trash),
                        platform::jsonField("total", &SpaceTotalsRow::Total));
};

struct SpaceUsersResp : Envelope {
    std::vector<SpaceUserRow> Rows;
    SpaceTotalsRow Totals;
    static constexpr auto jsonFields =
        std::tuple_cat(Envelope::jsonFields,
                       std::make_tuple(platform::jsonField("rows", &SpaceUsersResp::Rows),
                                       platform::jsonField("totals", &SpaceUsersResp::Totals)));
};

// The most names one check takes (the catalogue holds the same bound).
inline constexpr std::size_t kMaxCheckNames = 1000;

std::vector<api::Route> spaceRoutes(db::Pool& pool);
