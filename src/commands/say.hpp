#pragma once
// `say`: synthesize text into an MP3 at --out, write its sidecar, print the
// result line, and optionally keep it in the history or hand it to the player.
#include <cstddef>
#include <filesystem>
#include <string>

namespace plim {

// The text to speak: the argument as it stands, or all of standard input when
// the argument is "-". Text that is not UTF-8 is refused.
std::string say_text(const std::string& argument);

// "→ <out> (<n> bytes, cache=<cache>, hash=<first 12 of hash>)"
std::string say_result_line(const std::filesystem::path& out, std::size_t bytes, const std::string& cache,
                            const std::string& hash);

}  // namespace plim
