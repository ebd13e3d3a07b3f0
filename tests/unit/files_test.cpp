// Whole-file replacement, input files that must be regular, the lock around
// read-change-replace updates, and the event log's torn-line repair. Full
// disks are played by RLIMIT_FSIZE in a child with SIGXFSZ ignored: writes
// past the limit fail with EFBIG, as root too.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "playground/pronunciations.hpp"
#include "support/test_env.hpp"

namespace plim {
namespace {

namespace fs = std::filesystem;

// Runs `fn` in a child whose files may not grow past `limit` bytes; its exit
// status (-1 when it died of a signal).
int in_child_with_file_limit(rlim_t limit, const std::function<int()>& fn) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit rl{limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(99);
        ::_exit(fn());
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// 0 when `fn` throws an `Error` whose text or causes hold `reason`, else 1 or 2.
int fails_with(const std::function<void()>& fn, const std::string& reason) {
    try {
        fn();
        return 1;
    } catch (const Error& e) {
        std::string text = e.what();
        for (const auto& cause : e.causes()) text += "\n" + cause;
        return text.find(reason) != std::string::npos ? 0 : 2;
    }
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class Files : public ::testing::Test {
protected:
    test::TestEnv env;
    fs::path dir = env.root / "w";
    void SetUp() override { fs::create_directories(dir); }
};

TEST_F(Files, AFailedReplaceLeavesTheOldFileAndNoTemporary) {
    // Flushed to disk or not, a replacement is whole or not at all.
    for (const Flush flush : {Flush::to_disk, Flush::no}) {
        SCOPED_TRACE(flush == Flush::to_disk ? "flushed" : "not flushed");
        fs::remove_all(dir);
        fs::create_directories(dir);
        const fs::path target = dir / "out.mp3";
        write_file(target, "old clip", MissingParents::fail, flush);
        ASSERT_EQ(::chmod(target.c_str(), 0640), 0);

        const std::string longer(64 * 1024, 'x');
        EXPECT_EQ(in_child_with_file_limit(4096, [&] {
                      return fails_with([&] { write_file(target, longer, MissingParents::fail, flush); },
                                        "File too large");
                  }),
                  0);
        EXPECT_EQ(read_file(target), "old clip");
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"out.mp3"});

        // One that fits replaces it whole and keeps its mode.
        write_file(target, longer, MissingParents::fail, flush);
        EXPECT_EQ(read_file(target), longer);
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"out.mp3"});
    }
}

// A reader never finds the name missing or a file half written, while a
// writer keeps replacing it, flushed or not.
TEST_F(Files, AReaderAlwaysFindsTheOldFileOrTheNewOneWhole) {
    const fs::path target = dir / "clip.mp3";
    const std::string a(3000, 'a'), b(9000, 'b');
    for (const Flush flush : {Flush::no, Flush::to_disk}) {
        SCOPED_TRACE(flush == Flush::to_disk ? "flushed" : "not flushed");
        write_file(target, a, MissingParents::fail, flush);
        std::atomic<bool> done{false};
        std::thread writer([&] {
            for (int i = 0; i < (flush == Flush::no ? 400 : 20); ++i)
                write_file(target, i % 2 == 0 ? b : a, MissingParents::fail, flush);
            done = true;
        });
        int reads = 0, bad = 0;
        do {
            const auto text = try_read_file(target);
            if (!text || (*text != a && *text != b)) ++bad;
            ++reads;
        } while (!done);
        writer.join();
        EXPECT_EQ(bad, 0) << "of " << reads << " reads";
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"clip.mp3"});  // no old file left behind
    }
}

TEST_F(Files, WritesFollowLinksAndLeaveDevicesInPlace) {
    // A link is written through, and stays a link.
    write_file(dir / "real.mp3", "old");
    fs::create_symlink("real.mp3", dir / "link.mp3");
    write_file(dir / "link.mp3", "new");
    EXPECT_TRUE(fs::is_symlink(dir / "link.mp3"));
    EXPECT_EQ(read_file(dir / "real.mp3"), "new");
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"link.mp3", "real.mp3"}));

    // A device cannot be replaced (and must not be, even by root): written in place.
    write_file("/dev/null", "discarded");
    EXPECT_TRUE(fs::is_character_file("/dev/null"));

    // A missing directory is the OS error, as before.
    EXPECT_EQ(fails_with([&] { write_file(dir / "no" / "x", "y", MissingParents::fail); }, "(os error 2)"), 0);
}

// A name in a shared directory may be another user's: a link there gives way
// to the new file and what it names stays as it was (a dangling one creates
// nothing); a file of ours keeps its mode, as a plain create would.
TEST_F(Files, NameOnlyWritesReplaceLinksAndNeverWhatTheyName) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    for (const Flush flush : {Flush::to_disk, Flush::no}) {
        SCOPED_TRACE(flush == Flush::to_disk ? "flushed" : "not flushed");
        fs::remove_all(dir);
        fs::create_directories(dir);
        write_file(dir / "victim", "theirs");
        fs::create_symlink(dir / "victim", dir / "link.mp3");
        fs::create_symlink(dir / "nowhere", dir / "dangling.mp3");
        write_file(dir / "mine.mp3", "old");
        ASSERT_EQ(::chmod((dir / "mine.mp3").c_str(), 0640), 0);
        const std::pair<const char*, mode_t> cases[] = {
            {"link.mp3", 0666 & ~mask}, {"dangling.mp3", 0666 & ~mask}, {"mine.mp3", 0640}};
        for (const auto& [name, mode] : cases) {
            write_file(dir / name, "new", MissingParents::fail, flush, Target::name_only);
            struct stat st {};
            ASSERT_EQ(::lstat((dir / name).c_str(), &st), 0) << name;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
            EXPECT_EQ(st.st_mode & 07777, mode) << name;
            EXPECT_EQ(read_file(dir / name), "new") << name;
        }
        EXPECT_EQ(read_file(dir / "victim"), "theirs");
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"dangling.mp3", "link.mp3", "mine.mp3", "victim"}));
    }
}

// A FIFO, socket or device at the name is refused before anything is
// written, and at once: opening a FIFO to write waits for a reader.
TEST_F(Files, NameOnlyWritesRefuseWhatIsNoFile) {
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = (dir / "sock").string();
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    fs::create_directories(dir / "subdir");
    const std::pair<fs::path, fs::file_type> cases[] = {
        {dir / "fifo", fs::file_type::fifo},
        {dir / "sock", fs::file_type::socket},
        {dir / "subdir", fs::file_type::directory},
        {"/dev/null", fs::file_type::character},  // refused even where root could replace it
    };
    for (const auto& [path, type] : cases) {
        EXPECT_EQ(fails_with([&] { write_file(path, "x", MissingParents::fail, Flush::no, Target::name_only); },
                             "not a regular file"),
                  0)
            << path;
        EXPECT_EQ(fs::symlink_status(path).type(), type) << path;
    }
    ::close(sock);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"fifo", "sock", "subdir"}));  // no temporary left
}

// The state directory's files and directories are the user's alone whatever
// the umask; a directory already there keeps its mode.
TEST_F(Files, PrivateWritesAreTheUsersAloneWhateverTheUmask) {
    struct Umask {
        mode_t old = ::umask(0);
        ~Umask() { ::umask(old); }
    } open_umask;
    fs::create_directories(dir / "open");
    ASSERT_EQ(::chmod((dir / "open").c_str(), 0755), 0);
    write_file(dir / "open" / "was-shared", "old");

    write_private_file(dir / "open" / "a" / "b" / "secret", "s");
    write_private_file(dir / "open" / "was-shared", "new");
    ensure_private_dir(dir / "open" / "c" / "d");
    ASSERT_TRUE(append_whole_line(dir / "open" / "events.jsonl", "{}\n"));
    write_file(dir / "open" / "plain", "x");  // the umask still rules ordinary files

    const std::pair<const char*, mode_t> cases[] = {
        {"", 0755},         {"a", 0700},          {"a/b", 0700},         {"a/b/secret", 0600}, {"was-shared", 0600},
        {"c", 0700},        {"c/d", 0700},        {"events.jsonl", 0600}, {"plain", 0666},
    };
    for (const auto& [name, mode] : cases) {
        struct stat st {};
        ASSERT_EQ(::stat((dir / "open" / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, mode) << name;
    }
    EXPECT_EQ(fails_with([&] { ensure_private_dir(dir / "open" / "plain" / "x"); }, "(os error 20)"), 0);
}

// Only a regular file is appended to: a FIFO would block the writer once its
// buffer filled, a device swallows the line. Nothing reaches either.
TEST_F(Files, TheLogIsAppendedToOnlyAsARegularFile) {
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const int reader = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);  // so a writer's open would succeed
    ASSERT_GE(reader, 0);
    fs::create_symlink("/dev/null", dir / "null");
    for (const fs::path& path : {dir / "fifo", dir / "null", dir})
        EXPECT_FALSE(append_whole_line(path, "{\"n\":1}\n")) << path;
    char byte = 0;
    EXPECT_EQ(::read(reader, &byte, 1), 0);  // empty, with no writer left
    ::close(reader);
}

TEST_F(Files, InputIsReadOnlyFromRegularFilesOfBoundedSize) {
    write_file(dir / "ok", "fine");
    write_file(dir / "big", std::string(1001, 'b'));
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/proc/self/pagemap", dir / "pagemap");
    fs::create_symlink("/dev/zero", dir / "zero");
    fs::create_symlink("ok", dir / "link");
    struct Case {
        fs::path path;
        std::optional<std::string> reason;  // nothing: read
    };
    const Case cases[] = {
        {dir / "ok", std::nullopt},
        {dir / "link", std::nullopt},
        {dir / "fifo", "not a regular file"},  // would block in open(2) without a writer
        {"/dev/zero", "not a regular file"},   // would never end
        {dir / "zero", "not a regular file"},
        {dir, "not a regular file"},
        {dir / "big", "larger than 1000 bytes"},
        {dir / "missing", "(os error 2)"},
        // Regular files of size 0 by stat, gigabytes by read.
        {"/proc/self/pagemap", "not on an ordinary file system"},
        {dir / "pagemap", "not on an ordinary file system"},
        {"/proc/self/status", "not on an ordinary file system"},
    };
    for (const auto& c : cases) {
        if (!c.reason) {
            EXPECT_EQ(read_regular_file(c.path, 1000), "fine");
            continue;
        }
        EXPECT_EQ(fails_with([&] { read_regular_file(c.path, 1000); }, *c.reason), 0) << c.path;
        EXPECT_EQ(try_read_regular_file(c.path, 1000), std::nullopt) << c.path;
    }
}

// Whatever the file says of its size, a read stops at its cap: files under
// /proc report 0 and go on (pagemap for hundreds of gigabytes), a device never ends.
TEST_F(Files, EveryReadStopsAtItsCap) {
    write_file(dir / "exact", std::string(4096, 'e'));
    write_file(dir / "over", std::string(4097, 'o'));
    struct Case {
        fs::path path;
        std::uint64_t cap;
        std::string reason;
    };
    const Case cases[] = {
        {dir / "over", 4096, "larger than 4096 bytes"},
        {"/dev/zero", 4096, "larger than 4096 bytes"},
        {"/dev/zero", 0, "larger than 0 bytes"},
        {"/proc/self/pagemap", 1 << 20, "larger than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fails_with([&] { read_file(c.path, c.cap); }, c.reason), 0) << c.path;
        EXPECT_EQ(try_read_file(c.path, c.cap), std::nullopt) << c.path;
    }
    EXPECT_EQ(read_file(dir / "exact", 4096), std::string(4096, 'e'));
    // stat says 0 bytes; the text is there all the same.
    EXPECT_NE(read_file("/proc/self/status", 1 << 20).find("\nPid:\t"), std::string::npos);
}

TEST_F(Files, ARecordCutShortByAFullDiskIsTakenBack) {
    const fs::path log = dir / "events.jsonl";
    ASSERT_TRUE(append_whole_line(log, "{\"n\":1}\n"));
    const auto size = fs::file_size(log);
    // Five bytes of the record would fit: none of it stays, and it says so.
    EXPECT_EQ(in_child_with_file_limit(size + 5, [&] { return append_whole_line(log, "{\"n\":2,\"x\":\"yyyy\"}\n") ? 1 : 0; }),
              0);
    EXPECT_EQ(read_file(log), "{\"n\":1}\n");
    ASSERT_TRUE(append_whole_line(log, "{\"n\":3}\n"));
    EXPECT_EQ(read_file(log), "{\"n\":1}\n{\"n\":3}\n");
}

TEST_F(Files, ATornLastLineDoesNotSwallowTheNextRecord) {
    const fs::path log = dir / "events.jsonl";
    ASSERT_TRUE(append_whole_line(log, "{\"n\":1}\n"));
    const auto size = fs::file_size(log);
    // A writer that tore its record (one without the lock, or from before it
    // was taken back): five bytes of it stand at the end, with no newline.
    {
        std::ofstream torn(log, std::ios::app);
        torn << "{\"n\":";
    }
    EXPECT_EQ(fs::file_size(log), size + 5);
    // The next writer starts on a line of its own.
    ASSERT_TRUE(append_whole_line(log, "{\"n\":3}\n"));
    ASSERT_TRUE(append_whole_line(log, "{\"n\":4}\n"));
    EXPECT_EQ(read_file(log), "{\"n\":1}\n{\"n\":\n{\"n\":3}\n{\"n\":4}\n");
}

// Pronunciation files are the user's: a failed write leaves them as they
// were, and writers at once neither lose entries nor read half a file.
TEST_F(Files, PronunciationUpdatesAreWholeAndSerialized) {
    const fs::path kestrum = dir / "pronunciations.json";
    const std::string original =
        R"({"entries":[{"narration":"kess-trum","written":"Kestrum"}],"updated":"2025-01-01"})" "\n";
    write_file(kestrum, original);
    const Json entry = {{"narration", std::string(8000, 'n')}, {"written", "long"}};
    EXPECT_EQ(in_child_with_file_limit(original.size() + 100, [&] {
                  return fails_with([&] { append_to_kestrum(kestrum, entry, PronFrontEnd::PronAdd); }, "File too large");
              }),
              0);
    EXPECT_EQ(read_file(kestrum), original);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"pronunciations.json"});

    // Four writers queue 25 proposals each while this process keeps reading.
    const fs::path queue = dir / "proposed-pronunciations.json";
    constexpr int WRITERS = 4, EACH = 25;
    std::vector<pid_t> writers;
    for (int w = 0; w < WRITERS; ++w) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            int status = 0;
            for (int i = 0; i < EACH; ++i) {
                try {
                    queue_proposal(queue, Json{{"written", fmt::format("w{}-{}", w, i)}}, PronFrontEnd::Playground);
                } catch (const Error&) {
                    status = 1;
                }
            }
            ::_exit(status);
        }
        writers.push_back(pid);
    }
    int half_reads = 0;
    while (!writers.empty()) {
        if (const auto text = try_read_file(queue)) {
            const auto j = parse_json(*text);
            if (!j || !j->is_array()) ++half_reads;
        }
        for (auto it = writers.begin(); it != writers.end();) {
            int st = 0;
            if (::waitpid(*it, &st, WNOHANG) != *it) {
                ++it;
                continue;
            }
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
            it = writers.erase(it);
        }
    }
    EXPECT_EQ(half_reads, 0);
    const auto all = parse_json(read_file(queue));
    ASSERT_TRUE(all && all->is_array());
    EXPECT_EQ(all->size(), static_cast<std::size_t>(WRITERS * EACH));  // no update lost
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"pronunciations.json", "proposed-pronunciations.json"}));
}

}  // namespace
}  // namespace plim
