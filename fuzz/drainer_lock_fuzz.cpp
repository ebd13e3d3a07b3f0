// drainer.lock contents: "<pid>\n<version>" as other processes (or a crash
// mid-write, or a hand edit) left them.
#include <charconv>
#include <string>

#include "base/utf8.hpp"
#include "base/version.hpp"
#include "fuzz_support.hpp"
#include "player/drainer_lock.hpp"

using namespace plim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto lock = parse_drainer_lock(text);
    if (lock) {
        // Only a UTF-8 text whose first line is a plain decimal pid reads.
        FUZZ_CHECK(is_valid_utf8(text));
        FUZZ_CHECK(lock->version.find('\n') == std::string::npos);
        std::string_view first = text.substr(0, text.find('\n'));
        first = trim_white_space(first);
        if (first.starts_with('+')) first.remove_prefix(1);
        std::uint32_t pid = 0;
        const auto [ptr, ec] = std::from_chars(first.data(), first.data() + first.size(), pid);
        FUZZ_CHECK(ec == std::errc() && ptr == first.data() + first.size() && pid == lock->pid);
    }

    // What a drainer writes always reads back as itself.
    std::uint32_t pid = 0;
    for (std::size_t i = 0; i < size && i < 4; ++i) pid = pid << 8 | data[i];
    const auto own = parse_drainer_lock(drainer_lock_text(pid));
    FUZZ_CHECK(own && own->pid == pid && own->version == VERSION);
    return 0;
}
