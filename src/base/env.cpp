/*
 * Reads environment variables afresh through getenv on each call. Because home_dir builds on
 * env_utf8, an unset $HOME and one that is not valid UTF-8 fail alike.
 */
#include "base/env.hpp"

#include <cstdlib>

#include "base/error.hpp"
#include "base/utf8.hpp"

namespace plim {

std::optional<std::string> env_utf8(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

bool env_is_set(const char* name) { return std::getenv(name) != nullptr; }

std::filesystem::path home_dir() {
    auto home = env_utf8("HOME");
    if (!home) throw Error("no $HOME");
    return std::filesystem::path(*home);
}

}  // namespace plim
