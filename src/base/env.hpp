#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace plim {

// The variable's value when it is set and valid UTF-8; otherwise nothing.
// Read afresh on every call.
std::optional<std::string> env_utf8(const char* name);

// True when the variable is set at all, whatever its bytes.
bool env_is_set(const char* name);

// $HOME, or the error "no $HOME" when it is unset or not valid UTF-8.
std::filesystem::path home_dir();

}  // namespace plim
