#include "base/error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace plim {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string os_error_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

Error Error::wrap(std::string message, const std::exception& cause) {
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

std::string format_error(const Error& e) {
    std::string out = fmt::format("Error: {}\n", e.what());
    const auto& causes = e.causes();
    if (causes.empty()) return out;
    out += "\nCaused by:\n";
    if (causes.size() == 1) {
        out += fmt::format("    {}\n", causes[0]);
    } else {
        for (size_t i = 0; i < causes.size(); ++i) out += fmt::format("    {}: {}\n", i, causes[i]);
    }
    return out;
}

}  // namespace plim
