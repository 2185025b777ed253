#pragma once

// Share links: a signed-in user hands one catalogue file to someone without
// an account. The catalogue keeps the links (db/06_shares.sql) and decides
// who may create, see and revoke them; against a database without those
// objects every share route answers 501 "not available" and the rest of the
// service is untouched.
//
//   POST /api/share/create    id, expires (seconds), password, limit
//   POST /api/share/list      all (administrators: "1" for everyone's), pageid, pagesize
//   POST /api/share/revoke    id
//   GET, HEAD /api/shared/<token>   the file (or, for a password link without
//                                   a grant, the page that asks for it)
//   POST /api/shared/<token>  password: a grant cookie for that link

#include "api/envelope.h"
#include "api/route.h"
#include "database/pool.h"
#include "platform/codec/json_writer.h"

#include <cstdint>
#include <string>
#include <vector>

// Where the links live; what follows is the token.
inline constexpr const char* kSharedPath = "/api/shared/";

struct ShareCreateResp : Envelope {
    std::int64_t Id = 0;
    std::string Link;  // "/api/shared/<token>": shown once, the catalogue keeps only a hash
    std::string Expires;
    static constexpr auto jsonFields =
        std::tuple_cat(Envelope::jsonFields,
                       std::make_tuple(platform::jsonField("id", &ShareCreateResp::Id),
                                       platform::jsonField("link", &ShareCreateResp::Link),
                                       platform::jsonField("expires", &ShareCreateResp::Expires)));
};

struct ShareItem {
    std::int64_t Id = 0;
    std::int64_t FileId = 0;
    std::string Name;
    std::string Owner;
    std::string Created;
    std::string Expires;
    bool Password = false;
    std::int64_t Limit = 0;
    std::int64_t Downloads = 0;
    std::string State;  // active, expired, revoked, used, removed, disabled
    std::string RevokedBy;
    static constexpr auto jsonFields =
        std::make_tuple(platform::jsonField("id", &ShareItem::Id),
                        platform::jsonField("fileId", &ShareItem::FileId),
                        platform::jsonField("name", &ShareItem::Name),
                        platform::jsonField("owner", &ShareItem::Owner),
                        platform::jsonField("created", &ShareItem::Created),
                        platform::jsonField("expires", &ShareItem::Expires),
                        platform::jsonField("password", &ShareItem::Password),
                        platform::jsonField("limit", &ShareItem::Limit),
                        platform::jsonField("downloads", &ShareItem::Downloads),
                        platform::jsonField("state", &ShareItem::State),
                        platform::jsonField("revokedBy", &ShareItem::RevokedBy));
};

struct ShareListResp : Envelope {
    std::int64_t Total = 0;
    std::int64_t PageId = 0;
    std::int64_t PageSize = 0;
    std::vector<ShareItem> Rows;
    static constexpr auto jsonFields =
        std::tuple_cat(Envelope::jsonFields,
                       std::make_tuple(platform::jsonField("totalRows", &ShareListResp::Total),
                                       platform::jsonField("pageid", &ShareListResp::PageId),
                                       platform::jsonField("pagesize", &ShareListResp::PageSize),
                                       platform::jsonField("rows", &ShareListResp::Rows)));
};

// The share routes: creating, listing and revoking for signed-in users, the
// links themselves open. `sessionKey` signs the grant cookies (through a
// key of their own derived from it), so every instance sharing the session
// key accepts the grants of the others.
std::vector<api::Route> shareRoutes(db::Pool& pool, const std::string& sessionKey);
