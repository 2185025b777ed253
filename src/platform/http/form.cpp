#include "platform/http/form.h"

#include "platform/codec/percent.h"
#include "platform/http/multipart.h"
#include "platform/system/descriptor.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>

namespace platform {

FormFile::FormFile(FormFile&& other) noexcept
    : fieldName(std::move(other.fieldName)),
      fileName(std::move(other.fileName)),
      headers(std::move(other.headers)),
      content(std::move(other.content)),
      tempPath(other.releaseTempPath()),
      tempFile(std::move(other.tempFile)),
      size(other.size),
      error(std::move(other.error)),
      sha256(other.sha256) {}

FormFile& FormFile::operator=(FormFile&& other) noexcept {
    if (this != &other) {
        if (!tempPath.empty()) ::unlink(tempPath.c_str());
        fieldName = std::move(other.fieldName);
        fileName = std::move(other.fileName);
        headers = std::move(other.headers);
        content = std::move(other.content);
        tempPath = other.releaseTempPath();
        tempFile = std::move(other.tempFile);
        size = other.size;
        error = std::move(other.error);
        sha256 = other.sha256;
    }
    return *this;
}

FormFile::~FormFile() {
    if (!tempPath.empty()) ::unlink(tempPath.c_str());
}

std::string FormFile::releaseTempPath() { return std::exchange(tempPath, std::string()); }

const std::string* Form::find(std::string_view key) const {
    for (const auto& [name, value] : values) {
        if (name == key) return &value;
    }
    return nullptr;
}

std::string Form::get(std::string_view key) const {
    const std::string* value = find(key);
    return value != nullptr ? *value : std::string();
}

FormFile* Form::file(std::string_view key) {
    for (auto& f : files) {
        if (f.fieldName == key && !f.fileName.empty()) return &f;
    }
    return nullptr;
}

namespace {

constexpr std::string_view kTooLarge = "multipart: message too large";

// Every kept part costs this much besides its text, so that a flood of tiny
// fields cannot outgrow the text allowance through bookkeeping alone.
constexpr std::size_t kPartOverhead = 100;

// Large enough that a fast upload takes few system calls per megabyte.
constexpr std::size_t kReadSize = 256U << 10U;

// File content in memory grows by doubling up to this size, then at once to
// what the allowance leaves.
constexpr std::size_t kGrowInSteps = 1U << 20U;

// File content leaves this share of the budget to text, which cannot go to
// disk: with the budget full of small files, the few bytes of a form's text
// fields would otherwise wait for other requests to end.
constexpr std::size_t kTextShareOfBudget = 8;

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// key=value&key=value; an item holding ';' or a malformed escape is dropped
// on its own, the rest of the body still counts.
void parseUrlEncoded(std::string_view body, std::vector<std::pair<std::string, std::string>>& out) {
    std::string key;
    std::string value;
    while (!body.empty()) {
        const auto amp = body.find('&');
        const std::string_view item = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        if (item.empty() || item.find(';') != std::string_view::npos) continue;
        const auto eq = item.find('=');
        const std::string_view rawValue =
            eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
        if (!percentDecodeForm(item.substr(0, eq), key) || !percentDecodeForm(rawValue, value)) {
            continue;
        }
        out.emplace_back(key, value);
    }
}

// Turns parser events into form values and files, keeping the allowances
// (file content counted as in memory up to maxMemory in total, text plus that
// file content up to maxMemory + extraTextMemory) and keeping file content
// actually in memory to fileMemory per part and to what the budget gives.
class FormBuilder final : public multipart::Handler {
public:
    FormBuilder(Form& form, const FormOptions& options)
        : form_(form),
          options_(options),
          fileLeft_(options.maxMemory),
          textLeft_(options.extraTextMemory >
                            std::numeric_limits<std::size_t>::max() - options.maxMemory
                        ? std::numeric_limits<std::size_t>::max()
                        : options.maxMemory + options.extraTextMemory),
          keepForText_(options.memoryBudget != nullptr
                           ? options.memoryBudget->capacity() / kTextShareOfBudget
                           : 0) {}

    std::string error;

    bool onPartBegin(multipart::http::fields& headers) override {
        kind_ = Kind::Skip;
        const auto disposition = headers.find(http::field::content_disposition);
        if (disposition == headers.end()) return true;
        const auto media = multipart::parseMediaType(disposition->value());
        if (!media || media->type != "form-data") return true;
        const std::string* name = media->param("name");
        if (name == nullptr || name->empty()) return true;
        const std::string* fileName = media->param("filename");

        std::size_t cost = kPartOverhead + name->size();
        if (fileName == nullptr || fileName->empty()) {
            kind_ = Kind::Text;
            name_ = *name;
            value_.clear();
            return charge(cost);
        }
        kind_ = Kind::File;
        file_ = FormFile();
        file_.fieldName = *name;
        file_.fileName = *fileName;
        for (const auto& field : headers) {
            cost += field.name_string().size() + field.value().size();
        }
        file_.headers = std::move(headers);
        return charge(cost);
    }

    bool onPartData(std::string_view data) override {
        switch (kind_) {
            case Kind::Skip:
                return true;
            case Kind::Text:
                if (!charge(data.size())) return false;
                value_.append(data);
                return true;
            case Kind::File:
                break;
        }
        if (!file_.error.empty()) return dropped(data.size());
        if (options_.digestFiles) file_.sha256.update(data);
        if (fd_.fd() < 0) {
            const std::size_t total = file_.content.size() + data.size();
            const std::size_t limit = std::min({options_.fileMemory, fileLeft_, textLeft_});
            if (total <= limit && form_.memory.tryTake(data.size(), keepForText_)) {
                if (total > file_.content.capacity() && total > kGrowInSteps) {
                    // Room for all the part may still take, in one step:
                    // doubling would hold the old and the new buffer at once,
                    // half as much again as the allowance. Pages never written
                    // are never resident.
                    file_.content.reserve(limit);
                }
                file_.content.append(data);
                file_.size = total;
                return true;
            }
            if (!spill()) return keepFailure(data.size());
        }
        if (!writeAll(data)) return keepFailure(data.size());
        file_.size += data.size();
        return true;
    }

    bool onPartEnd() override {
        switch (kind_) {
            case Kind::Skip:
                return true;
            case Kind::Text:
                form_.values.emplace_back(std::move(name_), std::move(value_));
                break;
            case Kind::File:
                if (fd_.fd() >= 0 && fd_.close() != 0) {
                    failWith("multipart: writing temporary file: ", errnoText(errno));
                    if (!keepFailure(0)) return false;
                }
                // The allowances count a part that fits them as held in
                // memory, wherever fileMemory and the budget put it: which
                // forms are accepted must not depend on those.
                if (file_.size <= fileLeft_ && file_.size <= textLeft_) {
                    fileLeft_ -= file_.size;
                    textLeft_ -= file_.size;
                }
                form_.files.push_back(std::move(file_));
                break;
        }
        kind_ = Kind::Skip;
        return true;
    }

private:
    enum class Kind { Skip, Text, File };

    bool charge(std::size_t bytes) {
        if (bytes > textLeft_) {
            error = kTooLarge;
            return false;
        }
        textLeft_ -= bytes;
        holdText(bytes);
        return true;
    }

    // Text cannot go to disk, so it waits for room in the budget, for at
    // most textWait per form, and is then held over the budget rather than
    // refused. Refusing would make the answer to a form within the
    // per-request allowance depend on what other clients send at the same
    // moment, and a failed wait says nothing about this form. Holding over
    // stays bounded: at most that allowance per request in flight; the budget
    // still counts it, so file parts go to disk meanwhile; and the wait has
    // already slowed the sender, whose body is not read while it waits.
    void holdText(std::size_t bytes) {
        if (form_.memory.tryTake(bytes)) return;
        if (!waitUntil_) waitUntil_ = std::chrono::steady_clock::now() + options_.textWait;
        if (!form_.memory.takeBy(bytes, *waitUntil_)) form_.memory.force(bytes);
    }

    bool failWith(std::string_view what, const std::string& why) {
        error = std::string(what) + why;
        return false;
    }

    // The allowances count a part within them as held in memory, and such a
    // part must not end its form only because it went to disk instead. So
    // when its temporary file fails, the failure stays on the part, its bytes
    // are dropped from here on and the form is read to its end: a caller that
    // wants the file reports the failure (to a client whose body was read, so
    // it gets the answer), a caller that ignores files is not disturbed. Past
    // the allowances the part is on disk in any case, and the failure ends
    // the form.
    bool keepFailure(std::size_t bytes) {
        file_.error = std::exchange(error, std::string());
        fd_.close();
        if (!file_.tempPath.empty()) ::unlink(file_.releaseTempPath().c_str());
        file_.tempFile.close();
        form_.memory.give(file_.content.size());
        std::string().swap(file_.content);
        return dropped(bytes);
    }

    bool dropped(std::size_t bytes) {
        file_.size += bytes;
        if (file_.size <= fileLeft_ && file_.size <= textLeft_) return true;
        error = file_.error;
        return false;
    }

    // Moves the part to a file of its own: what is in memory goes first, the
    // rest follows as it arrives, so the content is written exactly once.
    bool spill() {
        std::string path = options_.spillDir + "/" + options_.spillName + "XXXXXX";
        file_.tempFile = createLocked(path);
        if (file_.tempFile.fd() < 0) {
            return failWith("multipart: creating temporary file: ", errnoText(errno));
        }
        file_.tempPath = std::move(path);
        // The file keeps its own descriptor, and with it the lock; this one
        // is closed at the part's end, where closing reports late write
        // failures.
        fd_.reset(::dup(file_.tempFile.fd()));
        if (fd_.fd() < 0) return failWith("multipart: creating temporary file: ", errnoText(errno));
        if (!writeAll(file_.content)) return false;
        form_.memory.give(file_.content.size());
        std::string().swap(file_.content);
        return true;
    }

    bool writeAll(std::string_view data) {
        int err = 0;
        if (platform::writeAll(fd_.fd(), data, &err)) return true;
        return failWith("multipart: writing temporary file: ", errnoText(err));
    }

    Form& form_;
    const FormOptions& options_;
    std::size_t fileLeft_;
    std::size_t textLeft_;
    std::size_t keepForText_;
    std::optional<std::chrono::steady_clock::time_point> waitUntil_;
    Kind kind_ = Kind::Skip;
    std::string name_;
    std::string value_;
    FormFile file_;
    // Declared after the file so that a half-written file is closed before
    // the file's destructor unlinks it.
    Descriptor fd_;
};

void parseMultipart(Request& request, const std::string& boundary, const FormOptions& options,
                    Form& form) {
    FormBuilder builder(form, options);
    multipart::Parser parser(boundary, builder);
    std::string readError;
    if (request.body != nullptr) {
        const auto buf = std::make_unique<char[]>(kReadSize);
        for (;;) {
            boost::system::error_code ec;
            const std::size_t n = request.body->read(buf.get(), kReadSize, ec);
            if (ec) {
                readError = "multipart: reading body: " + ec.message();
                break;
            }
            if (n == 0 || !parser.feed(std::string_view(buf.get(), n))) break;
        }
    }
    if (readError.empty()) parser.finish();

    if (!builder.error.empty()) {
        form.error = builder.error;
    } else if (!readError.empty()) {
        form.error = readError;
    } else if (parser.failed()) {
        form.error = parser.error();
    }
    if (!form.error.empty()) {
        // Values before the faulty spot are not trusted either; dropping the
        // files removes their temporary files.
        form.values.clear();
        form.files.clear();
        form.memory.reset();
    }
}

}  // namespace

Form parseForm(Request& request, const FormOptions& options) {
    Form form;
    const auto media = multipart::parseMediaType(request.header("Content-Type"));
    if (!media || media->type != "multipart/form-data") {
        form.error = kNotMultipart;
        if (media && media->type == "application/x-www-form-urlencoded" &&
            request.body != nullptr) {
            boost::system::error_code ec;
            const std::string body = readBody(*request.body, options.maxUrlEncoded, ec);
            if (!ec) parseUrlEncoded(body, form.values);
        }
        return form;
    }
    form.multipart = true;
    form.memory = MemoryLease(options.memoryBudget);
    const std::string* boundary = media->param("boundary");
    if (boundary == nullptr || boundary->empty()) {
        form.error = kNoBoundary;
        return form;
    }
    parseMultipart(request, *boundary, options, form);
    return form;
}

}  // namespace platform
