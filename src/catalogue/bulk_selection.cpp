/*
 * Reads the bulk limits from the configuration and the ids from a form, so that the archive and
 * the bulk removal count and order a selection alike.
 */
#include "catalogue/bulk_selection.h"

#include "platform/codec/text.h"

#include <iostream>
#include <optional>
#include <unordered_set>

BulkLimits bulkLimits(const ArchiveConfig& cfg) {
    BulkLimits limits;
    const auto number = [](const std::string& text, const char* name, std::uint64_t low,
                           std::uint64_t high) -> std::optional<std::uint64_t> {
        // An empty setting means unset and keeps the default without a message.
        if (text.empty()) return std::nullopt;
        // Nineteen digits at most always fit in 64 bits, so the range test works on a value that
        // has not wrapped.
        const auto n =
            platform::text::wholeNumber<std::uint64_t>(text, {.maxDigits = 19}, low, high);
        if (n) return n;
        std::cerr << "[varnelo] Archive." << name << " is not a number from " << low << " to "
                  << high << "; the default applies" << std::endl;
        return std::nullopt;
    };
    if (const auto n = number(cfg.MaxFiles, "MaxFiles", 1, 1000000)) {
        limits.maxFiles = static_cast<std::size_t>(*n);
    }
    if (const auto n = number(cfg.MaxBytes, "MaxBytes", 1, std::uint64_t{1} << 50U)) {
        limits.maxBytes = *n;
    }
    if (const auto n = number(cfg.CompressionLevel, "CompressionLevel", 0, 9)) {
        limits.level = static_cast<int>(*n);
    }
    return limits;
}

std::vector<std::string> selectedIds(const platform::Form& form) {
    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;
    for (const auto& [key, value] : form.values) {
        if (key != "id") continue;
        std::size_t start = 0;
        // "3, 5,3" splits into 3, an empty piece, 5 and 3, giving 3 and 5. The <= lets a value
        // ending in a separator yield one last empty piece, which is dropped before the loop ends.
        while (start <= value.size()) {
            const auto end = value.find_first_of(", \t\r\n", start);
            const std::string id =
                value.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!id.empty() && seen.insert(id).second) ids.push_back(id);
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    return ids;
}
