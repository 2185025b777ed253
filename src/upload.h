#pragma once

#include "platform/context.h"
#include "platform/json_writer.h"

#include <string>
#include <string_view>
#include <tuple>

// Name of the storage root inside the working directory.
inline constexpr std::string_view StorageDir = "e83b0f5c2a7d19c4f6b0a2e5d8c37f91";
// First path segment of every download link.
inline constexpr std::string_view DownloadPrefix = "9c1f7a3e0b6d4825e7f0c3a9b1d56e42";

// True when the status of `path` can be read (following links), whatever it is.
bool pathExists(const std::string& path);

// For an uploaded file name: the stored path, the year hash and the name hash.
// Creates this year's directory when it is missing.
std::tuple<std::string, std::string, std::string> getFileRealName(std::string_view name);

// True when `path` names something inside the storage root, written the way
// stored paths are: "./" + StorageDir + "/" + components without "." or "..".
bool insideStorageRoot(std::string_view path);

struct UploadReq {
    std::string FileName;
    std::string Title;
    std::string Type;
    std::string Product;
    std::string ProductType;
    std::string Version;
    std::string SvnPath;
    std::string Tester;
    std::string Text;
    std::string RealPath;
    std::string Link;
};

struct UploadResp {
    std::string State = "失败";
    std::string Code = "失败";
    std::string Message = "失败";
    static constexpr auto jsonFields =
        std::make_tuple(platform::jsonField("state", &UploadResp::State),
                        platform::jsonField("code", &UploadResp::Code),
                        platform::jsonField("message", &UploadResp::Message));
};

void uploadFile(platform::Context& ctx);
void testUpload(platform::Context& ctx);
