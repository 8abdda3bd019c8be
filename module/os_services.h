#pragma once
// What the module asks of the operating system besides memory: reading a definition file whole
// by its UTF-8 path, and handing memory that loading freed back to the system. Each platform's
// way of doing both sits in os_services.cpp, behind these two functions.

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

// The path is UTF-8 text of any length, relative to the current directory or not. On failure
// (a NUL in the path, no such file, a directory, no permission, a read error):
// Error{"failed to read file `{path}`", <the operating system's error as an errno text>}, the
// path as given.
Result<FileContent> read_file(std::string_view path);

// Asks the allocator to return free memory to the system, where it can (glibc); elsewhere it
// compacts the heap or does nothing. Changes no allocation the program holds.
void return_free_memory();

}  // namespace quillmere
