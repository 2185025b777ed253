#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

// What every target shares: a way to fail loudly on a broken invariant, and a
// reader that slices the fuzzer's bytes into the values a target needs.
namespace fuzz {

// A broken invariant is a finding like a crash: abort so libFuzzer saves the input.
[[noreturn]] inline void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
    std::abort();
}

#define FUZZ_CHECK(cond)                                      \
    do {                                                      \
        if (!(cond)) ::fuzz::fail(#cond, __FILE__, __LINE__); \
    } while (false)

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size)
        : rest_(reinterpret_cast<const char*>(data), size) {}

    bool empty() const { return rest_.empty(); }

    // One byte, 0 once the input is used up.
    std::uint8_t byte() {
        if (rest_.empty()) return 0;
        const auto b = static_cast<std::uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return b;
    }

    // Up to eight bytes, little-endian.
    std::uint64_t u64() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8 && !rest_.empty(); ++i) {
            v |= static_cast<std::uint64_t>(byte()) << (8 * i);
        }
        return v;
    }

    // Bytes up to the next '\n' (which is dropped), or all that is left. Lets a
    // seed file spell its fields on separate lines.
    std::string_view line() {
        const auto nl = rest_.find('\n');
        const std::string_view out = rest_.substr(0, nl);
        rest_.remove_prefix(nl == std::string_view::npos ? rest_.size() : nl + 1);
        return out;
    }

    std::string_view rest() {
        const std::string_view out = rest_;
        rest_ = {};
        return out;
    }

private:
    std::string_view rest_;
};

}  // namespace fuzz
