/*
 * Counts turned-away uploads in one process-wide array of atomics and writes the totals as
 * Prometheus counter text. The numeric value of a reason picks its counter and, at the same
 * position, its label.
 */
#include "uploads/upload_refusals.h"

#include <array>
#include <atomic>
#include <string_view>

namespace {

// Must stay in the order of UploadRefusal: Quota is 8 and reads kReasons[8], "quota". A reason
// added there without a text here falls outside the range check and is not counted.
constexpr std::array<std::string_view, 9> kReasons = {"signed_out", "malformed", "too_large",
                                                      "too_many",   "checksum",  "storage",
                                                      "catalogue",  "not_owner", "quota"};

std::array<std::atomic<std::uint64_t>, kReasons.size()>& counters() {
    static std::array<std::atomic<std::uint64_t>, kReasons.size()> counts{};
    return counts;
}

}  // namespace

void countRefusedUpload(UploadRefusal reason) noexcept {
    const auto index = static_cast<std::size_t>(reason);
    if (index < kReasons.size()) counters()[index].fetch_add(1, std::memory_order_relaxed);
}

void renderUploadRefusals(std::string& out) {
    out +=
        "# HELP varnelo_uploads_refused_total Uploads (plain and resumable) turned away, by "
        "reason.\n# TYPE varnelo_uploads_refused_total counter\n";
    for (std::size_t i = 0; i < kReasons.size(); ++i) {
        out.append("varnelo_uploads_refused_total{reason=\"").append(kReasons[i]).append("\"} ");
        out.append(std::to_string(counters()[i].load(std::memory_order_relaxed))).append("\n");
    }
}
