// Fuzz target: arbitrary bytes as a definition file's content, down the whole construction
// road (UTF-8 check, parsing, assembly, trie, merge table), then a few encodes with the model
// that results. Every stage must give a value or one of its own messages; the trie must
// agree with the model; encoding must keep its invariants, and agree with a plain rendering
// of the model's rules, whatever the model holds.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_checks.h"
#include "fuzz_reference.h"
#include "json_reader.h"
#include "load_model.h"
#include "utf8.h"

using namespace quillmere;
using fuzz::require;

namespace {

void check_model(const TokenizerModel& model) {
    if (model.model_type != ModelType::BPE) require(model.merges.empty(), "merges kept for a non-BPE model");
    if (model.model_type != ModelType::Unigram) require(model.scores.empty(), "scores kept for a non-Unigram model");
    for (size_t i = 0; i < model.merges.size(); ++i) {
        require(model.merges[i].rank == i, "merge rank is not its position");
    }
    for (const ScoreEntry& entry : model.scores) {
        require(model.vocab.find(entry.token).has_value(), "score token missing from the vocabulary", entry.token);
    }
}

// Texts to encode with a fuzzed model: the definition itself, and its vocabulary's texts
// joined with and without spaces (so that words meet the vocabulary).
void encode_samples(const fuzz::Reference& reference, std::string_view definition) {
    std::string spaced, joined;
    for (const VocabMap::Entry& entry : reference.model.vocab.entries()) {
        const std::string_view text = reference.model.vocab.text_of(entry);
        if (spaced.size() + text.size() > 4096) break;
        spaced.append(text).push_back(' ');
        joined.append(text);
    }
    for (std::string_view text : {definition, std::string_view(spaced), std::string_view(joined)}) {
        reference.check_text(text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const size_t invalid = find_invalid_utf8(text);
    const size_t expected_invalid = fuzz::first_invalid_utf8(text);
    require((invalid == std::string_view::npos) == (expected_invalid == std::string_view::npos),
            "find_invalid_utf8 disagrees about validity");
    if (invalid != std::string_view::npos) {
        require(invalid >= expected_invalid && invalid < expected_invalid + 4 && invalid < size,
                "find_invalid_utf8 reports a position outside the ill-formed sequence");
        return 0;
    }

    Result<HfJson> parsed = parse_definition(text);
    if (!parsed.ok()) {
        require(parsed.error().message == "parse tokenizers.json", "unexpected parse message",
                parsed.error().message);
        return 0;
    }

    Result<TokenizerModel> assembled = assemble_model(std::move(parsed.value().model));
    if (!assembled.ok()) {
        const std::string_view m = assembled.error().message;
        constexpr std::string_view unsupported = "unsupported model type: ";
        if (m.starts_with(unsupported)) {
            const std::string_view type = m.substr(unsupported.size());
            require(type != "BPE" && type != "WordPiece" && type != "Unigram", "a known type refused", m);
        } else {
            require(m.starts_with("unigram score token `") && m.ends_with("` missing from vocab table"),
                    "unexpected assembly message", m);
        }
        return 0;
    }
    check_model(assembled.value());

    const fuzz::Reference reference(std::move(assembled.value()));
    fuzz::check_trie(reference.trie(), reference.model);
    encode_samples(reference, text);
    return 0;
}
