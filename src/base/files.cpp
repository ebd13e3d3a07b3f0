#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/error.hpp"

namespace plim {
namespace {

bool read_all(int fd, std::string& out) {
    // Read straight into the string, sized from the file's length when known
    // (one spare byte so end of file shows without growing): large files are
    // neither copied twice nor reallocated on the way in.
    struct stat st {};
    std::size_t size = 65536;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) size = static_cast<std::size_t>(st.st_size) + 1;
    std::size_t len = 0;
    out.resize(size);
    for (;;) {
        if (len == out.size()) out.resize(out.size() * 2);
        const ssize_t n = ::read(fd, out.data() + len, out.size() - len);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            out.resize(len);
            errno = err;
            return false;
        }
        len += static_cast<std::size_t>(n);
    }
    out.resize(len);
    return true;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::optional<std::string> try_read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    const bool ok = read_all(fd, out);
    ::close(fd);
    if (!ok) return std::nullopt;
    return out;
}

std::string read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error(os_error_text(errno));
    std::string out;
    const bool ok = read_all(fd, out);
    const int err = errno;
    ::close(fd);
    if (!ok) throw Error(os_error_text(err));
    return out;
}

void ensure_dir(const std::filesystem::path& dir) {
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw Error(fmt::format("{} (os error {})", ec.message(), ec.value()));
}

void write_file(const std::filesystem::path& path, std::string_view data, MissingParents parents) {
    if (parents == MissingParents::create && path.has_parent_path()) ensure_dir(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw Error(os_error_text(errno));
    const bool ok = write_all(fd, data);
    const int err = errno;
    if (::close(fd) != 0 && ok) throw Error(os_error_text(errno));
    if (!ok) throw Error(os_error_text(err));
}

bool write_new_file(const std::filesystem::path& path, std::string_view data) {
    if (path.has_parent_path()) ensure_dir(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        throw Error(os_error_text(errno));
    }
    bool ok = write_all(fd, data);
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(path.c_str());
        throw Error(os_error_text(err));
    }
    return true;
}

bool append_whole_line(const std::filesystem::path& path, std::string_view line) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    // One write: O_APPEND makes the seek-and-write atomic for regular files.
    ssize_t n;
    do {
        n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    return n == static_cast<ssize_t>(line.size());
}

}  // namespace plim
