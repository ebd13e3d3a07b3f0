// Installing the tool itself: `cmake --install` and the Debian package that
// `make package` builds, both from this build tree.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/process.hpp"
#include "support/test_env.hpp"
#include "base/version.hpp"

namespace plim::test {
namespace {
namespace fs = std::filesystem;

ProcessResult run_tool(std::vector<std::string> argv) {
    ProcessSpec spec;
    spec.argv = std::move(argv);
    spec.timeout = std::chrono::seconds(240);
    return run_process(spec);
}

std::string asset(const char* name) { return read_text(fs::path(PLIM_SOURCE_DIR) / "assets" / name); }

bool is_executable(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

TEST(Packaging, CmakeInstallPlacesBinaryCompletionManPageAndReadme) {
    TestEnv env;
    const fs::path prefix = env.root / "prefix";
    const auto r = run_tool({PLIM_CMAKE_COMMAND, "--install", PLIM_TEST_BINARY_DIR, "--prefix", prefix.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    EXPECT_TRUE(is_executable(prefix / "bin/plim-tts"));
    EXPECT_EQ(read_text(prefix / "share/bash-completion/completions/plim-tts"), asset("completion.bash"));
    EXPECT_TRUE(fs::is_regular_file(prefix / "share/man/man1/plim-tts.1.gz"));
    EXPECT_EQ(read_text(prefix / "share/doc/plim-tts/README.md"), read_text(fs::path(PLIM_SOURCE_DIR) / "README.md"));

    const auto version = run_tool({(prefix / "bin/plim-tts").string(), "--version"});
    EXPECT_EQ(version.out, "plim-tts " PLIM_VERSION_LITERAL "\n");
}

TEST(Packaging, DebianPackageHoldsBinaryCompletionAndManPage) {
    TestEnv env;
    const fs::path out = env.root / "pkg";
    // The same CPack step `make package` runs, with its output kept out of the build tree.
    const auto r = run_tool({PLIM_CPACK_COMMAND, "-G", "DEB", "--config",
                             (fs::path(PLIM_TEST_BINARY_DIR) / "CPackConfig.cmake").string(), "-B", out.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    std::vector<fs::path> debs;
    for (const auto& e : fs::directory_iterator(out))
        if (e.path().extension() == ".deb") debs.push_back(e.path());
    ASSERT_EQ(debs.size(), 1u);
    const std::string deb = debs[0].string();
    EXPECT_TRUE(debs[0].filename().string().starts_with("plim-tts_" PLIM_VERSION_LITERAL "_")) << deb;

    const auto fields = run_tool({"dpkg-deb", "-f", deb, "Package", "Version"});
    EXPECT_EQ(fields.out, "Package: plim-tts\nVersion: " PLIM_VERSION_LITERAL "\n");

    // Opened at run time rather than linked, so dpkg-shlibdeps cannot find them:
    // the package must name them itself.
    const auto depends = run_tool({"dpkg-deb", "-f", deb, "Depends"});
    for (const char* dep : {"libcurl4 (", "libssl3 ("})
        EXPECT_NE(depends.out.find(dep), std::string::npos) << dep << " missing from " << depends.out;

    const auto list = run_tool({"dpkg-deb", "-c", deb});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    for (const char* path : {" ./usr/bin/plim-tts\n", " ./usr/share/bash-completion/completions/plim-tts\n",
                             " ./usr/share/man/man1/plim-tts.1.gz\n", " ./usr/share/doc/plim-tts/README.md\n"})
        EXPECT_NE(list.out.find(path), std::string::npos) << path << " missing from\n" << list.out;
    EXPECT_EQ(list.out.find("/usr/local/"), std::string::npos) << list.out;

    // The files themselves: the completion unchanged, the man page made from --help.
    const fs::path tree = env.root / "tree";
    ASSERT_EQ(run_tool({"dpkg-deb", "-x", deb, tree.string()}).exit_code, 0);
    EXPECT_EQ(read_text(tree / "usr/share/bash-completion/completions/plim-tts"), asset("completion.bash"));
    const auto man = run_tool({"gzip", "-dc", (tree / "usr/share/man/man1/plim-tts.1.gz").string()});
    EXPECT_NE(man.out.find("Drop SKILL.md + completions"), std::string::npos) << man.out;
    EXPECT_EQ(man.out.find("???"), std::string::npos) << "non-ASCII help text was mangled";
}

}  // namespace
}  // namespace plim::test
