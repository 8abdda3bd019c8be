// Reading a file whole through the platform's own calls: non-ASCII UTF-8 paths, paths beyond
// the classic 260-character limit (absolute and relative), every byte value kept as it is,
// and the failure message naming the path exactly as passed.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "os_services.h"
#include "scratch_dir.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;
using testing_support::utf8_of;
using namespace std::string_literals;

// Carriage return before line feed, Ctrl-Z, NUL and bytes above 0x7F: a reader in text mode,
// or one that stops at a NUL, changes or cuts these.
const std::string EVERY_KIND_OF_BYTE = "{\r\n\x1A\0\xFF\xC3\xA9 end\r"s;

fs::path utf8_path(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

class ReadFile : public ::testing::Test {
protected:
    // Creates the directories on the way and the file, at whatever length the path has.
    fs::path write(const fs::path& relative, const std::string& content) {
        const fs::path path = scratch_.path() / relative;
        fs::create_directories(ScratchDir::long_form(path.parent_path()));
        std::ofstream(ScratchDir::long_form(path), std::ios::binary) << content;
        return path;
    }

    // Directories of non-ASCII names, together longer than any classic path limit.
    static fs::path deep_directories() {
        fs::path deep;
        for (int level = 0; level < 6; ++level) {
            deep /= utf8_path("répertoire-長い名前-" + std::to_string(level) + "-" + std::string(40, 'x'));
        }
        return deep;
    }

    ScratchDir scratch_{"quillmere-read"};
};

std::string content_of(const Result<FileContent>& read) {
    return read.ok() ? std::string(read.value().text()) : "failed: " + read.error().message;
}

TEST_F(ReadFile, ReadsEveryByteByUtf8PathsOfAnyLength) {
    const fs::path name = utf8_path("définition-日本.json");
    const struct {
        fs::path relative;
        std::string content;
    } cases[] = {
        {name, EVERY_KIND_OF_BYTE},
        {utf8_path("vide-空.json"), ""},
        {deep_directories() / name, EVERY_KIND_OF_BYTE},
        {deep_directories() / utf8_path("grand-大.json"), std::string(300000, '\xE9')},  // more than one growth step
    };
    for (const auto& c : cases) {
        const std::string path = utf8_of(write(c.relative, c.content));
        SCOPED_TRACE(path);
        EXPECT_EQ(content_of(read_file(path)), c.content);
    }
    EXPECT_GT(utf8_of(scratch_.path() / deep_directories()).size(), 400u);
}

TEST_F(ReadFile, ReadsALongRelativePath) {
    const fs::path relative = deep_directories() / utf8_path("définition-日本.json");
    write(relative, EVERY_KIND_OF_BYTE);
    const fs::path before = fs::current_path();
    fs::current_path(scratch_.path());
    const Result<FileContent> read = read_file(utf8_of(relative));
    fs::current_path(before);
    ASSERT_GT(utf8_of(relative).size(), 300u);
    EXPECT_EQ(content_of(read), EVERY_KIND_OF_BYTE);
}

TEST_F(ReadFile, FailuresNameThePathAsPassed) {
    const fs::path deep = deep_directories();
    write(deep / utf8_path("définition-日本.json"), "{}");
    const std::vector<std::string> paths = {
        utf8_of(scratch_.path() / utf8_path("absent-日本.json")),
        utf8_of(scratch_.path() / deep / utf8_path("absent-日本.json")),
        utf8_of(scratch_.path() / deep),                            // a directory
        utf8_of(scratch_.path() / deep) + "/",                      // the same, with a separator
        utf8_of(scratch_.path() / deep / utf8_path("définition-日本.json")) + "/",  // a file is no directory
        utf8_of(scratch_.path() / deep / utf8_path("définition-日本.json")) + "\0x"s,
    };
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const Result<FileContent> read = read_file(path);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().message, "failed to read file `" + path + "`");
        EXPECT_FALSE(read.error().cause.empty());
    }
}

}  // namespace
}  // namespace quillmere
