/*
 * Finds the state directory below the home directory and narrows an existing one to mode 0700,
 * telling stderr the mode it had.
 */
#include "events/state_dir.hpp"

#include <sys/stat.h>

#include <cstdio>

#include <fmt/format.h>

#include "base/env.hpp"

namespace plim {

std::filesystem::path state_dir() { return home_dir() / ".plim" / "tts"; }

void make_state_dir_private() {
    const auto home = env_utf8("HOME");
    if (!home) return;
    const auto dir = std::filesystem::path(*home) / ".plim" / "tts";
    struct stat st {};
    // Mode 0700 is left as is; 0750 has group bits, so it is changed.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 077) == 0) return;
    if (::chmod(dir.c_str(), 0700) != 0) return;
    fmt::print(stderr, "plim-tts: made ~/.plim/tts private (mode 0700; it was {:04o})\n", st.st_mode & 07777);
    std::fflush(stderr);
}

}  // namespace plim
