/*
 * Shapes the answer that describes one catalogue entry: the request holds just its id, and the
 * response adds the entry's fields and a list of text and link pairs to the common envelope. Both
 * answer types carry a table that ties JSON names to members, and the handler fills those members
 * from database rows.
 */
#pragma once

#include "api/envelope.h"
#include "database/pool.h"
#include "platform/codec/json_writer.h"
#include "platform/server/context.h"

#include <string>
#include <vector>

struct FileInfoReq {
    std::string FileId;
};

struct FileInfoAsso {
    std::string Text;
    std::string Link;
    // The member pointers need their members declared above them, so the table stays last in the
    // struct.
    static constexpr auto jsonFields =
        std::make_tuple(platform::jsonField("text", &FileInfoAsso::Text),
                        platform::jsonField("link", &FileInfoAsso::Link));
};

struct FileInfoResp : Envelope {
    // Copied from the request, not read from the database row.
    std::string Id;
    std::string Name;
    std::string Path;
    std::string Title;
    std::string Link;  // never filled: links travel only inside Asso
    std::string Type;
    std::string Product;
    std::string Uploader;
    std::string Mtime;
    std::string ProdType;
    std::string Version;
    std::string Svnpath;
    std::string Tester;
    std::string Text;
    // Rows of the second result set in arrival order; empty when there is none.
    std::vector<FileInfoAsso> Asso;
    // A new member reaches the JSON when it is also listed here. The JSON name may differ from the
    // member's, as ProdType goes out as ptype.
    static constexpr auto jsonFields =
        std::tuple_cat(Envelope::jsonFields,
                       std::make_tuple(platform::jsonField("id", &FileInfoResp::Id),
                                       platform::jsonField("name", &FileInfoResp::Name),
                                       platform::jsonField("path", &FileInfoResp::Path),
                                       platform::jsonField("title", &FileInfoResp::Title),
                                       platform::jsonField("link", &FileInfoResp::Link),
                                       platform::jsonField("type", &FileInfoResp::Type),
                                       platform::jsonField("product", &FileInfoResp::Product),
                                       platform::jsonField("uploader", &FileInfoResp::Uploader),
                                       platform::jsonField("mtime", &FileInfoResp::Mtime),
                                       platform::jsonField("ptype", &FileInfoResp::ProdType),
                                       platform::jsonField("version", &FileInfoResp::Version),
                                       platform::jsonField("svnpath", &FileInfoResp::Svnpath),
                                       platform::jsonField("tester", &FileInfoResp::Tester),
                                       platform::jsonField("text", &FileInfoResp::Text),
                                       platform::jsonField("asso", &FileInfoResp::Asso)));
};

void getFileInfo(platform::Context& ctx, db::Pool& pool);
