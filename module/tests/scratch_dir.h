#pragma once
// A fresh directory under the system's temporary directory, removed with everything in it when
// the object goes. Portable: no POSIX calls, so the tests build for every platform.

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace quillmere::testing_support {

class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix) {
        std::random_device entropy;
        for (;;) {
            path_ = std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(entropy()));
            if (std::filesystem::create_directory(path_)) return;  // false: the name was taken
        }
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(long_form(path_), ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // The form of an absolute path that the file system calls of the standard library accept
    // at any length: on Windows the \\?\ prefix lifts the classic 260-character limit.
    static std::filesystem::path long_form(const std::filesystem::path& path) {
#if defined(_WIN32)
        return std::filesystem::path(L"\\\\?\\" + std::filesystem::absolute(path).make_preferred().wstring());
#else
        return path;
#endif
    }

private:
    std::filesystem::path path_;
};

// A path's text in UTF-8, whatever the platform's own encoding of paths.
inline std::string utf8_of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace quillmere::testing_support
