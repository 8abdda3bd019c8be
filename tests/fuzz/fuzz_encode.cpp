// Fuzz target: arbitrary text, encoded with small built-in models of every type (equal-rank
// merge ties, multi-byte characters, infinite scores, unknown tokens present and absent,
// default, empty and multi-byte continuing-subword prefixes). Besides the invariants of every
// encode call, the text's result must be the same with and without the cache of recent words,
// and the concatenation of its words' results, each word as a straightforward rendering of
// the word encoder's rules computes it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_checks.h"
#include "fuzz_definitions.h"
#include "fuzz_reference.h"
#include "json_reader.h"
#include "load_model.h"
#include "utf8.h"

using namespace quillmere;
using fuzz::require;

namespace {


std::vector<std::unique_ptr<fuzz::Reference>> build_references() {
    std::vector<std::unique_ptr<fuzz::Reference>> references;
    for (const char* definition : fuzz::DEFINITIONS) {
        Result<HfJson> parsed = parse_definition(definition);
        require(parsed.ok(), "built-in definition does not parse", definition);
        Result<TokenizerModel> assembled = assemble_model(std::move(parsed.value().model));
        require(assembled.ok(), "built-in definition does not assemble", definition);
        auto reference = std::make_unique<fuzz::Reference>(std::move(assembled.value()));
        fuzz::check_trie(reference->trie(), reference->model);
        references.push_back(std::move(reference));
    }
    return references;
}

const std::vector<std::unique_ptr<fuzz::Reference>>& references() {
    static const std::vector<std::unique_ptr<fuzz::Reference>> built = build_references();
    return built;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    references();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (find_invalid_utf8(text) != std::string_view::npos) return 0;

    // The same length of whitespace only, drawn from all 25 whitespace characters.
    std::string blank;
    for (size_t i = 0; i < size; ++i) blank += fuzz::encode_utf8(fuzz::WHITESPACE[data[i] % 25]);

    for (const auto& reference : references()) {
        reference->check_text(text);
        const fuzz::Outcome nothing = reference->encode(blank);
        require(nothing.first.empty() && !nothing.second, "whitespace-only text gave a result", blank);
    }
    return 0;
}
