// config.toml lines: the [play] section's own line parser. The file is only
// read when it is UTF-8, so other bytes are not this parser's input.
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "config/config.hpp"
#include "fuzz_support.hpp"

using namespace plim;

namespace {

bool holds(std::string_view text, const std::string& value, const char* fallback) {
    return value == fallback || text.find(value) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!is_valid_utf8(text)) return 0;

    std::vector<std::string> warnings;
    const PlayConfig config = parse_config(text, warnings);

    // Values come from the file as written (never invented or unescaped).
    FUZZ_CHECK(holds(text, config.kite_session, DEFAULT_KITE_SESSION));
    FUZZ_CHECK(holds(text, config.kite_profile, DEFAULT_KITE_PROFILE));
    for (const auto& w : warnings) {
        // Every warning names what it skipped and that it came from the file.
        FUZZ_CHECK(w.starts_with("plim-tts: ignoring "));
        FUZZ_CHECK(w.find(" in config") != std::string::npos);
        FUZZ_CHECK(w.ends_with("\n"));
    }

    // What was read, written back as a plain [play] section, reads the same.
    if (config.kite_session.find('#') == std::string::npos && config.kite_profile.find('#') == std::string::npos) {
        const std::string again = "[play]\nkite_session = \"" + config.kite_session + "\"\nkite_profile = '" +
                                  config.kite_profile + "'\nsurface = " + std::string(surface_name(config.surface)) +
                                  "\n";
        std::vector<std::string> none;
        const PlayConfig reread = parse_config(again, none);
        FUZZ_CHECK(none.empty());
        FUZZ_CHECK(reread.kite_session == config.kite_session);
        FUZZ_CHECK(reread.kite_profile == config.kite_profile);
        FUZZ_CHECK(reread.surface == config.surface);
    }
    return 0;
}
