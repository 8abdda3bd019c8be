#include "load_model.h"

#include <new>
#include <optional>
#include <string>
#include <utility>

#include "json_reader.h"
#include "os_services.h"
#include "utf8.h"

namespace quillmere {

namespace {

std::optional<ModelType> model_type_named(std::string_view type) {
    if (type == "BPE") return ModelType::BPE;
    if (type == "WordPiece") return ModelType::WordPiece;
    if (type == "Unigram") return ModelType::Unigram;
    return std::nullopt;
}

// Builds the merge rules at their final length in one pass. Their texts live in one block
// that the model owns, so they stay where they are when the model moves.
void convert_merges(HfModel& record, TokenizerModel& model) {
    if (!record.merges) return;
    const std::vector<HfMergeItem>& items = *record.merges;
    if (items.size() > size_t(0xFFFFFFFFull) + 1) throw std::bad_alloc();  // ranks are 32-bit

    model.merge_text = std::move(record.merge_text.bytes);  // the parts stay where parsing put them
    const char* text = model.merge_text.get();

    model.merges.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        const HfMergeItem& item = items[i];
        const std::string_view first(text + item.offset, item.first_length);
        if (item.form == HfMergeItem::Form::Pair) {
            const std::string_view second(text + item.offset + item.first_length, item.second_length);
            model.merges.push_back(MergeRule{first, second, uint32_t(i)});
            continue;
        }
        // Joined: split at the first space; without one the second part is empty.
        const size_t space = first.find(' ');
        if (space == std::string_view::npos) {
            model.merges.push_back(MergeRule{first, first.substr(first.size()), uint32_t(i)});
        } else {
            model.merges.push_back(MergeRule{first.substr(0, space), first.substr(space + 1), uint32_t(i)});
        }
    }
}

// The UTF-8 check comes first, but parsing checks every string's bytes as it goes and
// allows no other byte above 0x7F: after a successful parse the text is known to be UTF-8.
// Only a failed parse, which may have stopped early, needs the whole check to pick its message.
Result<HfJson> parse_checked(std::string_view text) {
    Result<HfJson> parsed = parse_definition(text);
    if (!parsed.ok()) {
        const size_t invalid = find_invalid_utf8(text);
        if (invalid != std::string_view::npos) {
            return Error{"vocab file is not valid UTF-8", "invalid byte at offset " + std::to_string(invalid)};
        }
    }
    return parsed;
}

}  // namespace

Result<TokenizerModel> load_model(std::string_view path) {
    Result<FileContent> file = read_file(path);
    if (!file.ok()) return std::move(file.error());
    // The records own copies of everything they keep: the file goes before they are assembled.
    Result<HfJson> parsed = parse_checked(file.value().text());
    file.value().bytes.reset();
    if (!parsed.ok()) return std::move(parsed.error());
    return assemble_model(std::move(parsed.value().model));
}

Result<TokenizerModel> load_model_from_bytes(std::string_view content) {
    Result<HfJson> parsed = parse_checked(content);
    if (!parsed.ok()) return std::move(parsed.error());
    return assemble_model(std::move(parsed.value().model));
}

Result<TokenizerModel> assemble_model(HfModel record) {
    const std::optional<ModelType> type = model_type_named(record.type);
    if (!type) return Error{"unsupported model type: " + record.type, {}};

    TokenizerModel model;
    model.model_type = *type;
    if (*type == ModelType::BPE) convert_merges(record, model);
    if (*type == ModelType::Unigram && record.vocab_scores) {
        model.scores = std::move(*record.vocab_scores);
        for (const ScoreEntry& entry : model.scores) {
            if (!record.vocab.find(entry.token)) {
                return Error{"unigram score token `" + entry.token + "` missing from vocab table", {}};
            }
        }
    }
    model.vocab = std::move(record.vocab);
    model.continuing_subword_prefix = std::move(record.continuing_subword_prefix);
    return model;
}

}  // namespace quillmere
