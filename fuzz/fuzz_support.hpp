#pragma once
// Shared by the fuzz targets: a property check that stops the fuzzer with a
// message (libFuzzer then saves the input), and a private HOME for targets
// whose code reads or writes the state directory.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <unistd.h>

#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

namespace plim::fuzz {

// Splits the input at its first NUL: a small "head" steering the case (a clip
// name, a length, a method) and the rest, the input proper.
struct Split {
    std::string_view head;
    std::string_view rest;
};
inline Split split_at_nul(const std::uint8_t* data, std::size_t size) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const auto nul = all.find('\0');
    if (nul == std::string_view::npos) return {{}, all};
    return {all.substr(0, nul), all.substr(nul + 1)};
}

// A fresh directory, made HOME for this process and removed at its exit: in
// memory when the system has /dev/shm (targets rewrite files on every input,
// and a disk file that is truncated and rewritten is flushed on close), else
// in the temp directory.
inline std::filesystem::path private_home(const char* target) {
    std::error_code ec;
    const std::filesystem::path base =
        ::access("/dev/shm", W_OK) == 0 ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path(ec);
    std::string pattern = (base / (std::string(target) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    ::setenv("HOME", pattern.c_str(), 1);
    // Gone again when the run ends normally (a crash keeps it to look at).
    static std::filesystem::path made;
    made = pattern;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(made, ignored);
    });
    return pattern;
}

}  // namespace plim::fuzz
