// Installing the tool itself: `cmake --install` and the Debian package that
// `make package` builds, both from this build tree.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <iostream>
#include <sstream>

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

const fs::path SOURCE = PLIM_SOURCE_DIR;
const fs::path DOCS = fs::path(PLIM_TEST_BINARY_DIR) / "docs";

bool is_executable(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

std::string gunzipped(const fs::path& file) {
    const auto r = run_tool({"gzip", "-dc", file.string()});
    EXPECT_EQ(r.exit_code, 0) << file << r.err;
    return r.out;
}

// Every installed file but the binary, under the prefix, with what it must hold.
void expect_installed_files(const fs::path& prefix) {
    const struct {
        const char* path;
        fs::path same_as;
    } files[] = {
        {"share/bash-completion/completions/plim-tts", DOCS / "plim-tts.bash"},
        {"share/zsh/vendor-completions/_plim-tts", DOCS / "_plim-tts"},
        {"share/fish/vendor_completions.d/plim-tts.fish", DOCS / "plim-tts.fish"},
        {"share/doc/plim-tts/README.md", SOURCE / "README.md"},
        {"share/doc/plim-tts/copyright", SOURCE / "packaging/copyright"},
    };
    for (const auto& f : files) EXPECT_EQ(read_text(prefix / f.path), read_text(f.same_as)) << f.path;
    EXPECT_EQ(gunzipped(prefix / "share/doc/plim-tts/changelog.gz"), read_text(SOURCE / "packaging/changelog"));
    EXPECT_EQ(gunzipped(prefix / "share/man/man1/plim-tts.1.gz"), read_text(DOCS / "plim-tts.1"));
}

// The package's copyright file states the licence of the tree in Debian's
// format: the same words as LICENSE, each paragraph's lines indented by one
// space and blank lines written " .".
TEST(Packaging, CopyrightFileCarriesTheLicenceOfTheTree) {
    const std::string licence = read_text(SOURCE / "LICENSE");
    const std::string copyright = read_text(SOURCE / "packaging/copyright");
    EXPECT_TRUE(licence.starts_with("MIT License\n")) << licence.substr(0, 40);
    EXPECT_NE(copyright.find("\nLicense: Expat\n"), std::string::npos) << copyright;

    const auto grant = licence.find("Permission is hereby granted");
    ASSERT_NE(grant, std::string::npos);
    std::string indented;
    std::istringstream lines(licence.substr(grant));
    for (std::string line; std::getline(lines, line);) indented += line.empty() ? " .\n" : " " + line + "\n";
    EXPECT_TRUE(copyright.ends_with("\nLicense: Expat\n" + indented)) << copyright;
}

TEST(Packaging, CmakeInstallPlacesBinaryCompletionsManPageAndDocs) {
    TestEnv env;
    const fs::path prefix = env.root / "prefix";
    const auto r = run_tool({PLIM_CMAKE_COMMAND, "--install", PLIM_TEST_BINARY_DIR, "--prefix", prefix.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    EXPECT_TRUE(is_executable(prefix / "bin/plim-tts"));
    expect_installed_files(prefix);
    const auto version = run_tool({(prefix / "bin/plim-tts").string(), "--version"});
    EXPECT_EQ(version.out, "plim-tts " PLIM_VERSION_LITERAL "\n");
}

TEST(Packaging, DebianPackageHoldsEverythingAndPassesLintian) {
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
    EXPECT_EQ(list.out.find("/usr/local/"), std::string::npos) << list.out;
    const fs::path tree = env.root / "tree";
    ASSERT_EQ(run_tool({"dpkg-deb", "-x", deb, tree.string()}).exit_code, 0);
    EXPECT_TRUE(is_executable(tree / "usr/bin/plim-tts"));
    expect_installed_files(tree / "usr");

    // Debian's own check of the package; `make test` installs lintian.
    const auto lintian = run_tool({"lintian", "--tag-display-limit", "0", "--display-info", deb});
    ASSERT_NE(lintian.exit_code, -1) << lintian.err;
    std::cout << "lintian " << deb << " (status " << lintian.exit_code << "):\n" << lintian.out << lintian.err;
    EXPECT_EQ(lintian.out.find("E: "), std::string::npos) << lintian.out;
    EXPECT_EQ(lintian.exit_code, 0) << lintian.out << lintian.err;
}

}  // namespace
}  // namespace plim::test
