// Build step: writes the shell completions and the man page source made from
// the command tree into the directory given, for the package to install.
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>

#include "base/error.hpp"
#include "base/files.hpp"
#include "cli/cli_docs.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        fmt::print(stderr, "usage: {} OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    try {
        plim::ensure_dir(dir);
        const auto tree = plim::describe_command_tree();
        plim::write_file(dir / "plim-tts.bash", plim::bash_completion(tree));
        plim::write_file(dir / "_plim-tts", plim::zsh_completion(tree));
        plim::write_file(dir / "plim-tts.fish", plim::fish_completion(tree));
        plim::write_file(dir / "plim-tts.1", plim::man_page(tree));
    } catch (const plim::Error& e) {
        std::fputs(plim::format_error(e).c_str(), stderr);
        return 1;
    }
    return 0;
}
