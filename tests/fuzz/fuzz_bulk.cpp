// Fuzz target: random buffers through the bulk encoder, on 1 to 6 threads and in pieces of 1 to
// 64 bytes (so that a short input is cut into many pieces, as a large one is), against the
// per-document path: the buffer split at "\n", each line checked for UTF-8 and encoded alone.
// The ids, offsets, failures and the stop must be the same; so must the lines given as texts.
// The bulk side keeps its scratches (and their word caches) across inputs, as a tokenizer does.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bulk_encode.h"
#include "fuzz_checks.h"
#include "fuzz_definitions.h"
#include "load_model.h"
#include "single_thread_tokenizer.h"
#include "utf8.h"

using namespace quillmere;
using fuzz::require;

namespace {

constexpr size_t MAX_THREADS = 6;

struct Model {
    explicit Model(const char* definition)
        : bulk(build_runtime_tokenizer(load(definition))), alone(build_runtime_tokenizer(load(definition))) {
        for (size_t i = 0; i < MAX_THREADS; ++i) {
            owned.push_back(std::make_unique<EncodeScratch>(bulk.new_scratch()));
            scratches.push_back(owned.back().get());
        }
    }
    static TokenizerModel load(const char* definition) {
        Result<TokenizerModel> model = load_model_from_bytes(definition);
        require(model.ok(), "built-in definition does not load", definition);
        return std::move(model.value());
    }

    RuntimeTokenizer bulk;
    SingleThreadTokenizer alone;  // tables of its own: the per-document path shares nothing
    std::vector<std::unique_ptr<EncodeScratch>> owned;
    std::vector<EncodeScratch*> scratches;
};

std::vector<std::unique_ptr<Model>>& models() {
    static std::vector<std::unique_ptr<Model>> built = [] {
        std::vector<std::unique_ptr<Model>> made;
        for (const char* definition : fuzz::DEFINITIONS) made.push_back(std::make_unique<Model>(definition));
        return made;
    }();
    return built;
}

// What the bulk encoder must give, document by document.
struct Expected {
    std::vector<uint32_t> ids;
    std::vector<uint64_t> offsets{0};
    std::vector<std::pair<uint64_t, std::string>> failures;
    std::optional<std::pair<uint64_t, uint64_t>> stop;
};

Expected one_by_one(SingleThreadTokenizer& tokenizer, const std::vector<std::string_view>& lines, std::string_view buffer) {
    Expected expected;
    for (size_t line = 0; line < lines.size(); ++line) {
        const size_t invalid = find_invalid_utf8(lines[line]);
        if (invalid != std::string_view::npos) {
            expected.stop.emplace(line, uint64_t(lines[line].data() - buffer.data()) + invalid);
            break;
        }
        if (std::optional<Error> failure = tokenizer.encode(lines[line], expected.ids)) {
            expected.failures.emplace_back(line, failure->message);
        }
        expected.offsets.push_back(expected.ids.size());
    }
    return expected;
}

void compare(const bulk::BulkResult& got, const Expected& expected, std::string_view buffer) {
    require(got.abort == bulk::Abort::NONE, "the bulk call gave up", buffer);
    require(std::vector<uint64_t>(got.offsets.data(), got.offsets.data() + got.offsets.size()) == expected.offsets,
            "offsets differ from the per-document path", buffer);
    require(std::vector<uint32_t>(got.ids.data(), got.ids.data() + got.ids.size()) == expected.ids,
            "ids differ from the per-document path", buffer);
    std::vector<std::pair<uint64_t, std::string>> failures;
    for (const bulk::DocumentFailure& failure : got.failures) failures.emplace_back(failure.document, got.message_of(failure));
    require(failures == expected.failures, "failures differ from the per-document path", buffer);
    std::optional<std::pair<uint64_t, uint64_t>> stop;
    if (got.utf8_stop) stop.emplace(got.utf8_stop->line, got.utf8_stop->byte_offset);
    require(stop == expected.stop, "the UTF-8 stop differs from the per-line check", buffer);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    models();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    Model& model = *models()[data[0] % models().size()];
    const size_t threads = 1 + data[1] % MAX_THREADS;
    const size_t piece_bytes = 1 + data[2] % 64;
    const std::string_view buffer(reinterpret_cast<const char*>(data + 3), size - 3);

    std::vector<std::string_view> lines;
    for (size_t start = 0; start < buffer.size();) {
        size_t end = buffer.find('\n', start);
        if (end == std::string_view::npos) end = buffer.size();
        lines.push_back(buffer.substr(start, end - start));
        start = end + 1;
    }
    const Expected expected = one_by_one(model.alone, lines, buffer);
    const std::span<EncodeScratch* const> scratches(model.scratches.data(), threads);
    compare(bulk::encode_lines(model.bulk, bulk::plan_lines_in_pieces_of(buffer, piece_bytes), scratches), expected,
            buffer);

    // The lines before the stop, as texts.
    lines.resize(expected.offsets.size() - 1);
    Expected as_texts = expected;
    as_texts.stop.reset();
    compare(bulk::encode_texts(model.bulk, bulk::plan_texts_in_pieces_of(lines, piece_bytes), scratches), as_texts,
            buffer);
    return 0;
}
