#include "os_services.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <malloc.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

// When the size is not known up front (a pipe, a file under /proc), start with this much.
constexpr size_t UNKNOWN_SIZE_START = size_t(64) << 10;
// Linux moves at most about 2 GiB per read call, Windows at most 4 GiB.
constexpr size_t MAX_READ = size_t(1) << 30;

// Each platform's branch defines OpenFile, an open file read from start to end, whose
// members return 0 or an errno value:
//   open(name):             name is UTF-8 without NUL
//   announced_size(size):   the size a regular file announces, 0 when unknown; refuses a directory
//   read(into, room, got):  got = 0 at the end
#if defined(_WIN32)

// The errno value nearest to a Windows error code, so that causes read alike everywhere.
int errno_of(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_CANT_ACCESS_FILE:
        return EACCES;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_INVALID_PARAMETER:
    case ERROR_NO_UNICODE_TRANSLATION:
        return EINVAL;
    default:
        return EIO;
    }
}

// Paths that reach the classic length limit go through the \\?\ form, which takes an absolute
// path of any length as it stands; shorter ones keep the ordinary rules (device names and all).
int wide_path(const std::string& name, std::wstring& wide) {
    if (name.empty()) return ENOENT;
    if (name.size() > size_t(INT32_MAX)) return ENAMETOOLONG;
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), int(name.size()), nullptr, 0);
    if (length == 0) return errno_of(GetLastError());
    std::wstring given(size_t(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), int(name.size()), given.data(), length);

    // Absolute, with the separators, "." and ".." resolved as the ordinary rules would.
    const DWORD needed = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return errno_of(GetLastError());
    std::wstring full(needed, L'\0');
    const DWORD written = GetFullPathNameW(given.c_str(), needed, full.data(), nullptr);
    if (written == 0 || written >= needed) return errno_of(GetLastError());
    full.resize(written);

    if (full.size() < MAX_PATH || full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) {
        wide = std::move(full);
    } else if (full.starts_with(L"\\\\")) {
        wide = L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share\... becomes \\?\UNC\server\share\...
    } else {
        wide = L"\\\\?\\" + full;
    }
    return 0;
}

class OpenFile {
public:
    OpenFile() = default;
    ~OpenFile() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    int open(const std::string& name) {
        std::wstring wide;
        if (const int error = wide_path(name, wide)) return error;
        handle_ = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (handle_ != INVALID_HANDLE_VALUE) return 0;
        const DWORD error = GetLastError();
        // A directory cannot be opened this way at all; say so rather than "access denied".
        if (error == ERROR_ACCESS_DENIED) {
            const DWORD attributes = GetFileAttributesW(wide.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return EISDIR;
        }
        return errno_of(error);
    }

    int announced_size(size_t& size) {
        size = 0;
        if (GetFileType(handle_) != FILE_TYPE_DISK) return 0;  // a pipe or a device tells nothing
        LARGE_INTEGER bytes;
        if (!GetFileSizeEx(handle_, &bytes)) return errno_of(GetLastError());
        if (uint64_t(bytes.QuadPart) >= SIZE_MAX) throw std::bad_alloc();
        size = size_t(bytes.QuadPart);
        return 0;
    }

    int read(char* into, size_t room, size_t& got) {
        DWORD count = 0;
        got = 0;
        if (!ReadFile(handle_, into, DWORD(room), &count, nullptr)) {
            const DWORD error = GetLastError();
            if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;  // the writer is done
            return errno_of(error);
        }
        got = count;
        return 0;
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

#else

class OpenFile {
public:
    OpenFile() = default;
    ~OpenFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    int open(const std::string& name) {
        do {
            fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        } while (fd_ < 0 && errno == EINTR);
        return fd_ < 0 ? errno : 0;
    }

    int announced_size(size_t& size) {
        size = 0;
        struct stat status;
        if (::fstat(fd_, &status) != 0) return errno;
        // Opening a directory succeeds; reading it would fail with EISDIR, so refuse it here.
        if (S_ISDIR(status.st_mode)) return EISDIR;
        if (!S_ISREG(status.st_mode) || status.st_size <= 0) return 0;
        if (uintmax_t(status.st_size) >= SIZE_MAX) throw std::bad_alloc();
        size = size_t(status.st_size);
        return 0;
    }

    int read(char* into, size_t room, size_t& got) {
        for (;;) {
            const ssize_t count = ::read(fd_, into, room);
            if (count >= 0) {
                got = size_t(count);
                return 0;
            }
            if (errno != EINTR) return errno;
        }
    }

private:
    int fd_ = -1;
};

#endif

}  // namespace

Result<FileContent> read_file(std::string_view path) {
    // The operating system would stop at a NUL and open a shorter path.
    if (path.find('\0') != std::string_view::npos) return read_failure(path, EINVAL);

    OpenFile file;
    if (const int error = file.open(std::string(path))) return read_failure(path, error);
    size_t announced = 0;
    if (const int error = file.announced_size(announced)) return read_failure(path, error);

    // One read of the announced size; the byte of room beyond it lets the next read see the end.
    size_t capacity = announced > 0 ? announced + 1 : UNKNOWN_SIZE_START;
    FileContent content{std::make_unique_for_overwrite<char[]>(capacity), 0};
    for (;;) {
        if (content.size == capacity) {
            if (capacity > SIZE_MAX / 2) throw std::bad_alloc();
            capacity *= 2;
            auto larger = std::make_unique_for_overwrite<char[]>(capacity);
            std::memcpy(larger.get(), content.bytes.get(), content.size);
            content.bytes = std::move(larger);
        }
        size_t got = 0;
        const size_t room = std::min(capacity - content.size, MAX_READ);
        if (const int error = file.read(content.bytes.get() + content.size, room, got)) {
            return read_failure(path, error);
        }
        if (got == 0) return content;
        content.size += got;
    }
}

void return_free_memory() {
#if defined(_WIN32)
    _heapmin();
#elif defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace quillmere
