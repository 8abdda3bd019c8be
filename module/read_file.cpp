#include "read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

namespace quillmere {

namespace {

Error read_failure(std::string_view path, int error_number) {
    return Error{"failed to read file `" + std::string(path) + "`",
                 std::generic_category().message(error_number)};
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { ::close(fd_); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// When the size is not known up front (a pipe, a file under /proc), start with this much.
constexpr size_t UNKNOWN_SIZE_START = size_t(64) << 10;
// Linux moves at most about 2 GiB per read call.
constexpr size_t MAX_READ = size_t(1) << 30;

}  // namespace

Result<FileContent> read_file(std::string_view path) {
    // The operating system would stop at a NUL and open a shorter path.
    if (path.find('\0') != std::string_view::npos) return read_failure(path, EINVAL);
    const std::string name(path);

    int fd;
    do {
        fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return read_failure(path, errno);
    const FileDescriptor file(fd);

    struct stat status;
    if (::fstat(fd, &status) != 0) return read_failure(path, errno);
    // Opening a directory succeeds; reading it would fail with EISDIR, so refuse it here.
    if (S_ISDIR(status.st_mode)) return read_failure(path, EISDIR);

    // One read of the announced size; the byte of room beyond it lets the next read see the end.
    size_t capacity = UNKNOWN_SIZE_START;
    if (S_ISREG(status.st_mode) && status.st_size > 0) {
        if (uintmax_t(status.st_size) >= SIZE_MAX) throw std::bad_alloc();
        capacity = size_t(status.st_size) + 1;
    }
    FileContent content{std::make_unique_for_overwrite<char[]>(capacity), 0};
    for (;;) {
        if (content.size == capacity) {
            if (capacity > SIZE_MAX / 2) throw std::bad_alloc();
            capacity *= 2;
            auto larger = std::make_unique_for_overwrite<char[]>(capacity);
            std::memcpy(larger.get(), content.bytes.get(), content.size);
            content.bytes = std::move(larger);
        }
        const ssize_t got = ::read(fd, content.bytes.get() + content.size, std::min(capacity - content.size, MAX_READ));
        if (got < 0) {
            if (errno == EINTR) continue;
            return read_failure(path, errno);
        }
        if (got == 0) return content;
        content.size += size_t(got);
    }
}

}  // namespace quillmere
