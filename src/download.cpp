#include "download.h"

#include "login.h"
#include "platform/file_server.h"
#include "upload.h"
#include "varnelo.h"

namespace {

void answer(platform::Context& ctx, unsigned status, std::string text) {
    ctx.res.text(status, "text/plain; charset=utf-8", std::move(text));
    ctx.res.commit();
}

}  // namespace

void downloadFile(platform::Context& ctx) {
    if (!checkLogin(*ctx.session)) return answer(ctx, 403, "权限不足!");
    const DownloadReq req{ctx.param("fpath"), ctx.param("fname")};
    if (req.Fpath.empty() || req.Fname.empty() || req.Fpath == ".." || req.Fname == "..") {
        return answer(ctx, 400, "非法请求");
    }
    const std::string stored = "./" + std::string(StorageDir) + "/" + req.Fpath + "/" + req.Fname;
    if (!pathExists(stored)) return answer(ctx, 404, "文件不存在");
    const std::string link = "/" + std::string(DownloadPrefix) + "/" + req.Fpath + "/" + req.Fname;
    std::string name;
    {
        auto cur = db::call(*varnelo->Mysql, "call p_web_get_link_file(?)", {link});
        if (!cur.ok() || !cur.firstRow()) return answer(ctx, 500, "内部错误");
        std::int64_t fileId = 0;
        cur.scan(fileId, name);
    }
    ctx.res.headers.set(platform::http::field::content_type, "application/octet-stream");
    ctx.res.headers.set(platform::http::field::content_disposition, "attachment;filename=" + name);
    platform::serveFile(ctx.req, ctx.res, stored);
    ctx.res.commit();
}
