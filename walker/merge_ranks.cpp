#include "merge_ranks.h"

#include <new>
#include <string>
#include <utility>
#include <vector>

namespace quillmere {
namespace {

// True when the text is exactly one character as char_length_at splits a word.
bool is_one_char(std::string_view text) {
    return !text.empty() && text.size() <= 4 && char_length_at(text, 0) == text.size();
}

bool is_ascii_char(std::string_view text) {
    return text.size() == 1 && static_cast<unsigned char>(text[0]) < 0x80;
}

void add_char_symbol(MergeRanks& table, std::string_view text, uint32_t symbol) {
    const auto lead = static_cast<unsigned char>(text[0]);
    if (text.size() == 1 && lead < 0x80) {
        table.ascii_symbols[lead] = symbol;
    } else {
        table.char_symbols.insert_or_assign(MergeRanks::pack_char(text), uint32_t(text.size()),
                                            symbol);
    }
}

}  // namespace

MergeRanks build_merge_ranks(const TokenizerModel& model) {
    MergeRanks table;
    if (model.model_type != ModelType::BPE) return table;
    const VocabMap& vocab = model.vocab;
    const std::vector<MergeRule>& merges = model.merges;
    table.vocab_size = uint32_t(vocab.size());

    // 1. Number the rule parts: a vocabulary entry keeps its index, any other part gets the
    // next number after the vocabulary. Only the numbers outlive construction.
    VocabMap extra_parts;
    auto number_of_part = [&](std::string_view text) {
        const uint32_t index = vocab.find_index(text);
        if (index != VocabMap::NOT_FOUND) return index;
        const uint32_t extra = extra_parts.assign(text, 0);
        if (uint64_t(vocab.size()) + extra >= UNKNOWN_SYMBOL) throw std::bad_alloc();
        return table.vocab_size + extra;
    };
    std::vector<std::pair<uint32_t, uint32_t>> parts;
    parts.reserve(merges.size());
    for (const MergeRule& rule : merges) {
        const uint32_t first = number_of_part(rule.first);
        parts.emplace_back(first, number_of_part(rule.second));
    }

    // 2. The pair table, in rule order so that a repeated pair ends with its last rank.
    // A joined text that is neither an entry nor a part can never merge again.
    auto number_of_text = [&](std::string_view text) {
        const uint32_t index = vocab.find_index(text);
        if (index != VocabMap::NOT_FOUND) return index;
        const uint32_t extra = extra_parts.find_index(text);
        return extra != VocabMap::NOT_FOUND ? table.vocab_size + extra : UNKNOWN_SYMBOL;
    };
    if (merges.size() >= MergeRanks::NO_RANK) throw std::bad_alloc();
    table.rank_count = uint32_t(merges.size());  // rules are ranked by their position
    table.pairs.reserve(merges.size());
    table.ascii_pairs.assign(128 * 128, MergeRanks::Merge{MergeRanks::NO_RANK, UNKNOWN_SYMBOL});
    std::string joined;
    for (size_t r = 0; r < merges.size(); ++r) {
        const MergeRule& rule = merges[r];
        joined.assign(rule.first).append(rule.second);
        const MergeRanks::Merge merge{rule.rank, number_of_text(joined)};
        table.pairs.insert_or_assign(parts[r].first, parts[r].second, merge);
        if (is_ascii_char(rule.first) && is_ascii_char(rule.second)) {
            const auto left = static_cast<unsigned char>(rule.first[0]);
            const auto right = static_cast<unsigned char>(rule.second[0]);
            table.ascii_pairs[(size_t(left) << 7) | right] = merge;
        }
    }

    // 3. The numbers of the one-character texts, where every word's symbols start, and
    // the ids of the entries.
    // Counted first, so that their table is reserved once for its final size.
    auto is_other_char = [](std::string_view text) { return is_one_char(text) && !is_ascii_char(text); };
    size_t other_chars = 0;
    for (uint32_t i = 0; i < vocab.size(); ++i) other_chars += is_other_char(vocab.text_at(i));
    for (uint32_t i = 0; i < extra_parts.size(); ++i) other_chars += is_other_char(extra_parts.text_at(i));
    table.char_symbols.reserve(other_chars);
    table.ids.resize(vocab.size());
    for (uint32_t i = 0; i < vocab.size(); ++i) {
        const std::string_view text = vocab.text_at(i);
        if (is_one_char(text)) add_char_symbol(table, text, i);
        table.ids[i] = vocab.id_at(i);
    }
    for (uint32_t i = 0; i < extra_parts.size(); ++i) {
        const std::string_view text = extra_parts.text_at(i);
        if (is_one_char(text)) add_char_symbol(table, text, table.vocab_size + i);
    }
    return table;
}

}  // namespace quillmere
