// Load times of the shared definition fixtures: reading, UTF-8 check, parsing, assembly.
// Prints the best of a few runs per stage; it measures, it asserts nothing.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

#include "json_reader.h"
#include "load_model.h"
#include "os_services.h"
#include "utf8.h"

namespace {

using Clock = std::chrono::steady_clock;

// The double-based duration keeps fractions of a millisecond, so 1.5 ms stays 1.5 instead of being
// cut to 1.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quillmere;
    // The shared folder sits beside the repository; another one may be given as the argument.
    const std::filesystem::path shared =
        argc > 1 ? std::filesystem::path(argv[1])
                 : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "shared";
    // An argument replaces the shared folder, not this one: given "x", the files are looked up in
    // x/fixtures.
    const std::filesystem::path fixtures = shared / "fixtures";
    const char* names[] = {"wordpiece-30k.json", "unigram-16k.json", "bpe-32k.json", "bpe-152k.json"};
    constexpr int RUNS = 7;

    std::printf("%-20s %9s %9s %9s %9s %9s %9s\n", "fixture", "MB", "read", "utf8", "parse",
                "assemble", "load");
    for (const char* name : names) {
        const std::string path = (fixtures / name).string();
        // Each time starts far above a real measurement, so the first run's std::min replaces it
        // and later runs can only lower it.
        double read_ms = 1e9, utf8_ms = 1e9, parse_ms = 1e9, assemble_ms = 1e9, load_ms = 1e9;
        size_t bytes = 0;
        for (int run = 0; run < RUNS; ++run) {
            // One start point serves all stages in turn; it is reset right before each, so the
            // checks between stages are not timed.
            auto start = Clock::now();
            Result<FileContent> file = read_file(path);
            read_ms = std::min(read_ms, ms_since(start));
            if (!file.ok()) {
                std::printf("%-20s %s\n", name, file.error().message.c_str());
                break;
            }
            bytes = file.value().size;

            start = Clock::now();
            // The result is only kept here and tested after the parse, outside both timed spans;
            // npos means that no invalid byte was found.
            const size_t invalid = find_invalid_utf8(file.value().text());
            utf8_ms = std::min(utf8_ms, ms_since(start));

            start = Clock::now();
            Result<HfJson> parsed = parse_definition(file.value().text());
            parse_ms = std::min(parse_ms, ms_since(start));
            if (invalid != std::string_view::npos || !parsed.ok()) {
                std::printf("%-20s does not parse\n", name);
                break;
            }

            start = Clock::now();
            // The parsed model is given up to assembly instead of copied, so it must not be read
            // afterwards; the next run parses afresh.
            Result<TokenizerModel> model = assemble_model(std::move(parsed.value().model));
            assemble_ms = std::min(assemble_ms, ms_since(start));

            start = Clock::now();
            // This starts again from the path, so the load column is a measurement of its own, not
            // the sum of the stages before it.
            Result<TokenizerModel> loaded = load_model(path);
            load_ms = std::min(load_ms, ms_since(start));
        }
        // MB are decimal: 2,500,000 bytes print as 2.50. The widths match the header's.
        std::printf("%-20s %9.2f %9.2f %9.2f %9.2f %9.2f %9.2f\n", name, double(bytes) / 1e6, read_ms,
                    utf8_ms, parse_ms, assemble_ms, load_ms);
    }
    return 0;
}
