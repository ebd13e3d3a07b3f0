/*
 * Words OS failures and Error chains. wrap flattens a nested Error into one list of cause strings,
 * error_text joins a chain on one line, and format_error lays it out for the terminal with
 * escaping.
 */
#include "base/error.hpp"

#include <fmt/format.h>

#include <cstring>

#include "base/utf8.hpp"

namespace plim {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string os_error_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

Error Error::wrap(std::string message, const std::exception& cause) {
    // The cause's own message comes first, then its causes, so repeated wrapping keeps the chain
    // ordered from outermost to innermost; a plain std::exception adds only its message.
    std::vector<std::string> chain{cause.what()};
    if (const auto* inner = dynamic_cast<const Error*>(&cause)) {
        chain.insert(chain.end(), inner->causes().begin(), inner->causes().end());
    }
    return Error(std::move(message), std::move(chain));
}

std::string error_text(const std::exception& e) {
    std::string text = e.what();
    if (const auto* err = dynamic_cast<const Error*>(&e))
        for (const auto& cause : err->causes()) text += ": " + cause;
    return text;
}

std::string format_error(const std::exception& e) {
    // Messages quote targets, paths and replies as they came: escaped here,
    // once, for every error that reaches the terminal.
    std::string out = fmt::format("Error: {}\n", terminal_lines(e.what()));
    const auto* err = dynamic_cast<const Error*>(&e);
    if (err == nullptr || err->causes().empty()) return out;
    const auto& causes = err->causes();
    out += "\nCaused by:\n";
    // A single cause is printed unnumbered; two or more are numbered from 0.
    if (causes.size() == 1) {
        out += fmt::format("    {}\n", terminal_lines(causes[0]));
    } else {
        for (size_t i = 0; i < causes.size(); ++i) out += fmt::format("    {}: {}\n", i, terminal_lines(causes[i]));
    }
    return out;
}

}  // namespace plim
