#pragma once
// Reading a whole file into memory in one piece.

#include <cstddef>
#include <memory>
#include <string_view>

#include "error.h"

namespace quillmere {

struct FileContent {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;

    std::string_view text() const { return {bytes.get(), size}; }
};

// On failure (a NUL in the path, no such file, a directory, no permission, a read error):
// Error{"failed to read file `{path}`", <the operating system's error>}, the path as given.
Result<FileContent> read_file(std::string_view path);

}  // namespace quillmere
