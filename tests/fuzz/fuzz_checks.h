/*
 * Holds the results of tries and encode calls against slow, direct recomputation from the model
 * and the text. The encode check starts from a small known output, runs the tokenizer, and then
 * either checks the appended ids or passes the failure message on to be matched with the words of
 * the text. The trie check first walks the slots, then follows the vocabulary's texts through
 * them. Word splitting and character counting decode without bounds checks, so text given to them
 * must already be valid UTF-8.
 */
#pragma once
// Checks shared by the fuzz targets: a reference UTF-8 validator and word splitter, the
// structural invariants of a built trie, and the invariants of one encode call.
// A failed check prints what it found and aborts, which libFuzzer reports as a crash.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "double_array_trie.h"
#include "error.h"
#include "runtime_tokenizer.h"
#include "single_thread_tokenizer.h"
#include "tokenizer_model.h"

namespace fuzz {

using namespace quillmere;

[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    if (!detail.empty()) {
        // The text is printed with an explicit length because a view need not end in a zero byte,
        // and at most 2000 bytes are asked for so that a large input does not flood the report.
        std::fprintf(stderr, "  detail (%zu bytes): %.*s\n", detail.size(),
                     int(detail.size() < 2000 ? detail.size() : 2000), detail.data());
    }
    std::abort();
}

inline void require(bool condition, const char* what, std::string_view detail = {}) {
    if (!condition) fail(what, detail);
}

// Offset of the first ill-formed sequence (the well-formed byte sequences of UTF-8: no
// overlong forms, no surrogates, nothing above U+10FFFF), or npos.
inline size_t first_invalid_utf8(std::string_view text) {
    const auto* b = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = b[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t length;
        // The usual range of a continuation byte; the branches below narrow it for the lead bytes
        // where part of that range would be ill-formed.
        unsigned char low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c == 0xE0) {
            // E0 9F BF would spell U+07FF, which fits in two bytes, so the second byte starts at
            // A0.
            length = 3, low = 0xA0;
        } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
            length = 3;
        } else if (c == 0xED) {
            // ED A0 80 would be U+D800, the first surrogate.
            length = 3, high = 0x9F;
        } else if (c == 0xF0) {
            // F0 8F BF BF would spell U+FFFF, which fits in three bytes.
            length = 4, low = 0x90;
        } else if (c >= 0xF1 && c <= 0xF3) {
            length = 4;
        } else if (c == 0xF4) {
            // F4 90 80 80 would be U+110000, one past the last code point.
            length = 4, high = 0x8F;
        } else {
            return i;
        }
        // The bounds test comes first, so a lead byte at the very end is reported without reading
        // past the text. Only the second byte has a special range; later ones need just the
        // 10xxxxxx pattern.
        if (i + 1 >= n || b[i + 1] < low || b[i + 1] > high) return i;
        for (size_t k = 2; k < length; ++k) {
            if (i + k >= n || (b[i + k] & 0xC0) != 0x80) return i;
        }
        i += length;
    }
    return std::string_view::npos;
}

// Decodes the character at `pos` of valid UTF-8; sets its byte length.
inline uint32_t decode_at(std::string_view text, size_t pos, size_t& length) {
    // Needs `pos` to be at a lead byte of valid text: the following bytes are read unchecked. For
    // E2 82 AC the parts are 0x2 << 12, 0x02 << 6 and 0x2C, which give U+20AC with a length of 3.
    const auto* b = reinterpret_cast<const unsigned char*>(text.data()) + pos;
    // The comma operator sets `length` first and then yields the code point as the return value.
    if (b[0] < 0x80) return length = 1, b[0];
    if (b[0] < 0xE0) return length = 2, uint32_t(b[0] & 0x1F) << 6 | (b[1] & 0x3F);
    if (b[0] < 0xF0) {
        length = 3;
        return uint32_t(b[0] & 0x0F) << 12 | uint32_t(b[1] & 0x3F) << 6 | (b[2] & 0x3F);
    }
    length = 4;
    return uint32_t(b[0] & 0x07) << 18 | uint32_t(b[1] & 0x3F) << 12 | uint32_t(b[2] & 0x3F) << 6 |
           (b[3] & 0x3F);
}

// The 25 characters of the Unicode White_Space property.
inline constexpr uint32_t WHITESPACE[] = {
    0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

inline bool is_whitespace(uint32_t cp) {
    for (uint32_t w : WHITESPACE) {
        if (w == cp) return true;
    }
    return false;
}

// The inverse of decode_at for valid code points: U+20AC gives E2 82 AC. The value itself is not
// checked, so a surrogate would be written out as three bytes.
inline std::string encode_utf8(uint32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | cp >> 6), out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | cp >> 12), out += char(0x80 | (cp >> 6 & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | cp >> 18), out += char(0x80 | (cp >> 12 & 0x3F));
        out += char(0x80 | (cp >> 6 & 0x3F)), out += char(0x80 | (cp & 0x3F));
    }
    return out;
}

// The words of valid UTF-8 text: maximal runs without whitespace.
inline std::vector<std::string_view> words_of(std::string_view text) {
    // The words are views into `text`, so they must not outlive its bytes. In " a  b" the space at
    // 0 moves start to 1, the one at 2 closes "a", the one at 3 finds no word open, and "b" is
    // added after the loop.
    std::vector<std::string_view> words;
    size_t start = 0, pos = 0;
    while (pos < text.size()) {
        size_t length;
        const uint32_t cp = decode_at(text, pos, length);
        if (is_whitespace(cp)) {
            // Equal positions mean leading or repeated whitespace, which must not produce an empty
            // word.
            if (pos > start) words.push_back(text.substr(start, pos - start));
            start = pos + length;
        }
        pos += length;
    }
    // A word that runs to the end of the text has no whitespace after it to close it.
    if (pos > start) words.push_back(text.substr(start, pos - start));
    return words;
}

// Counts code points, not bytes, by stepping from lead byte to lead byte; the text must be valid
// UTF-8.
inline size_t character_count(std::string_view text) {
    size_t count = 0;
    for (size_t pos = 0, length; pos < text.size(); pos += length) {
        decode_at(text, pos, length);
        ++count;
    }
    return count;
}

// Both spellings are tried for every model type; the type only decides which one wins when the
// vocabulary holds both.
inline std::optional<uint32_t> unknown_id(const TokenizerModel& model) {
    const char* first = model.model_type == ModelType::Unigram ? "<unk>" : "[UNK]";
    const char* second = model.model_type == ModelType::Unigram ? "[UNK]" : "<unk>";
    if (auto id = model.vocab.find(first)) return id;
    return model.vocab.find(second);
}

// The trie's structure and its agreement with the model it was built from: every vocabulary
// text leads to a node of its own with that text's id (and, for Unigram, the score of the
// text's last score entry), prefix matches are exactly the vocabulary's prefixes, and no slot
// holds a node or payload that the model does not account for.
inline void check_trie(const DoubleArrayTrie& trie, const TokenizerModel& model) {
    const size_t slots = trie.slot_count();
    require(slots >= 1, "trie has no slot");
    // The root has no parent, and its check value names itself. The slot loop therefore skips slot
    // 0 before the parent and child checks.
    require(trie.check_at(0) == 0, "check[0] is not 0");
    require(slots == 1 || trie.check_at(uint32_t(slots - 1)) != FREE_SLOT, "last slot is free");

    // Filled while walking the slots, and read only in a second pass, because a child may lie
    // before or after its parent.
    std::vector<uint8_t> has_children(slots, 0);
    size_t terminals = 0;
    for (size_t s = 0; s < slots; ++s) {
        const uint32_t parent = trie.check_at(uint32_t(s));
        const int32_t base = trie.base_at(uint32_t(s));
        require(base >= 0, "negative base");
        if (parent == FREE_SLOT) {
            require(base == 0, "free slot with a base");
            require(!trie.token_id_at(uint32_t(s)), "free slot with a token id");
            require(!trie.score_at(uint32_t(s)), "free slot with a score");
            continue;
        }
        // Counted before the root is skipped, so an id held by the root counts as well.
        if (trie.token_id_at(uint32_t(s))) ++terminals;
        if (s == 0) continue;
        require(parent < slots && trie.check_at(parent) != FREE_SLOT, "parent slot is not a node");
        // A child sits at its parent's base plus the byte: with base 5, the byte 97 leads to slot
        // 102. The signed 64-bit difference lets a slot below the base show up as negative instead
        // of wrapping round.
        const int64_t byte = int64_t(s) - trie.base_at(parent);
        // A base of at least 1 keeps even the child for byte 0 off slot 0, which belongs to the
        // root.
        require(trie.base_at(parent) >= 1 && byte >= 0 && byte <= 255, "child outside its parent's row");
        require(trie.transition(parent, uint8_t(byte)) == uint32_t(s), "transition misses a child");
        has_children[parent] = 1;
    }
    // Starts past the root, which may have neither children nor an id when the vocabulary is
    // empty.
    for (size_t s = 1; s < slots; ++s) {
        if (trie.check_at(uint32_t(s)) == FREE_SLOT) continue;
        require(has_children[s] || trie.token_id_at(uint32_t(s)), "leaf without a token id");
        if (!has_children[s]) require(trie.base_at(uint32_t(s)) == 0, "leaf with a base");
    }
    // Different texts end at different nodes, since a slot has a single parent and byte. Equal
    // counts, together with the path checks below, thus leave no id that belongs to no vocabulary
    // text.
    require(terminals == model.vocab.size(), "terminal count differs from the vocabulary size");

    std::unordered_map<std::string_view, float> last_score;
    // Later entries overwrite earlier ones, so a repeated token keeps its last score. The keys are
    // views into the model's own strings.
    for (const ScoreEntry& entry : model.scores) last_score[entry.token] = entry.score;

    std::vector<PrefixMatch> matches;
    for (const VocabMap::Entry& entry : model.vocab.entries()) {
        const std::string_view text = model.vocab.text_of(entry);
        uint32_t state = ROOT_STATE;
        for (char c : text) {
            const std::optional<uint32_t> next = trie.transition(state, uint8_t(c));
            require(next.has_value(), "vocabulary text has no path", text);
            state = *next;
        }
        // An absent id compares unequal to any value, so a node without an id fails here too.
        require(trie.token_id_at(state) == entry.id, "wrong token id at a vocabulary text", text);
        const std::optional<float> score = trie.score_at(state);
        auto scored = last_score.find(text);
        if (model.model_type == ModelType::Unigram && scored != last_score.end()) {
            // Scores are compared by their bits: 0.0 and -0.0 would pass as equal with ==, and a
            // NaN would differ from itself.
            require(score && std::bit_cast<uint32_t>(*score) == std::bit_cast<uint32_t>(scored->second),
                    "wrong score at a vocabulary text", text);
        } else {
            require(!score, "score at an unscored text", text);
        }

        // The vector is reused between texts; matches left over from the one before would upset
        // the order or the count checked below.
        trie.common_prefix_matches(text, matches);
        size_t previous = 0;
        for (const PrefixMatch& m : matches) {
            // Lengths must rise strictly from above 0, which rules out both repeats and a match of
            // the empty text.
            require(m.length > previous && m.length <= text.size(), "prefix matches out of order", text);
            previous = m.length;
            require(model.vocab.find(text.substr(0, m.length)) == m.token_id,
                    "prefix match is not a vocabulary entry", text);
            auto prefix_score = last_score.find(text.substr(0, m.length));
            const bool scored_prefix =
                model.model_type == ModelType::Unigram && prefix_score != last_score.end();
            require(m.has_score == scored_prefix, "prefix match score presence is wrong", text);
            require(!scored_prefix || std::bit_cast<uint32_t>(m.score) ==
                                          std::bit_cast<uint32_t>(prefix_score->second),
                    "prefix match has the wrong score", text);
        }
        size_t expected = 0;
        // Prefixes are taken at every byte length, not only at character ends. Since the matches
        // were found to be distinct and in the vocabulary, an equal count proves that none is
        // missing. With "a", "ab" and "abc" as entries, "abc" expects 3.
        for (size_t length = 1; length <= text.size(); ++length) {
            if (model.vocab.find(text.substr(0, length))) ++expected;
        }
        require(matches.size() == expected, "prefix matches miss an entry", text);
    }
}

// The model type's failure message for `text`, checked: it names a word of the text (a symbol
// of one of its words for BPE), and no unknown token could have covered it.
inline void check_error_message(const TokenizerModel& model, std::string_view text,
                                const std::string& message) {
    const std::vector<std::string_view> words = words_of(text);
    auto is_word = [&](std::string_view w) {
        for (std::string_view word : words) {
            if (word == w) return true;
        }
        return false;
    };
    auto in_a_word = [&](std::string_view s) {
        for (std::string_view word : words) {
            if (word.find(s) != std::string_view::npos) return true;
        }
        return false;
    };
    // Cuts out what stands between a fixed head and tail, as a view into `message`. `middle` is
    // set only on success, so callers must test the result before they read it.
    auto between = [&](std::string_view head, std::string_view tail, std::string_view& middle) {
        const std::string_view m = message;
        // The length test keeps head and tail from sharing bytes: a message ending right after the
        // opening backtick would otherwise match both with that one backtick.
        if (m.size() < head.size() + tail.size() || !m.starts_with(head) || !m.ends_with(tail)) return false;
        middle = m.substr(head.size(), m.size() - head.size() - tail.size());
        return true;
    };
    std::string_view named;
    switch (model.model_type) {
        case ModelType::WordPiece:
            // The order inside the condition matters: `named` holds the word only once between()
            // has succeeded.
            require(between("word `", "` contains out-of-vocabulary subwords and no UNK token is specified",
                            named) && is_word(named),
                    "WordPiece message does not name a word of the text", message);
            require(!unknown_id(model), "WordPiece failed although an unknown token exists", message);
            break;
        case ModelType::Unigram:
            require(between("unigram tokenization failed for `", "`", named) && is_word(named),
                    "Unigram message does not name a word of the text", message);
            require(!unknown_id(model), "Unigram failed although an unknown token exists", message);
            break;
        case ModelType::BPE:
            // With an empty tail, everything after the head is the name, whatever characters it
            // contains.
            if (between("unknown token: ", "", named)) {
                require(is_word(named) && character_count(named) == 1,
                        "unknown token is not a one-character word", message);
            } else {
                // A symbol may be any part of a word, so a substring search is used. Emptiness is
                // tested separately because an empty name would be found in every word.
                require(between("merged token not in vocab: ", "", named) && !named.empty() &&
                            in_a_word(named),
                        "BPE message does not name a symbol of the text", message);
            }
            // Applies to both BPE messages. Unlike the other two types, BPE is checked for the
            // absence of the named symbol itself, not of an unknown token.
            require(!model.vocab.find(named), "BPE names a symbol that is in the vocabulary", message);
            break;
    }
}

// One encode call with its invariants: on failure the output is untouched and the message
// is the model type's own; on success only vocabulary ids are appended, and whitespace-only
// text appends nothing. Returns the appended ids, or the error.
inline std::optional<Error> checked_encode(SingleThreadTokenizer& tokenizer, const TokenizerModel& model,
                                           const std::unordered_set<uint32_t>& vocab_ids,
                                           std::string_view text, std::vector<uint32_t>& out,
                                           RuntimeTokenizer::WordCacheUse cache_use) {
    // The output starts with two known values, so that a call which clears or overwrites it,
    // instead of appending, is noticed.
    const std::vector<uint32_t> before = {0xDEADBEEFu, 7u};
    std::vector<uint32_t> ids = before;
    std::optional<Error> error = tokenizer.encode(text, ids, cache_use);
    if (error) {
        require(ids == before, "a failed encode changed the output", text);
        check_error_message(model, text, error->message);
        // `out` keeps its former content on this path; only a successful call replaces it.
        return error;
    }
    // The size is tested first because std::equal reads as many values from `ids` as `before`
    // holds.
    require(ids.size() >= before.size() && std::equal(before.begin(), before.end(), ids.begin()),
            "encode did not append to the output", text);
    // Drops the two starting values, so `out` holds just what this call appended.
    out.assign(ids.begin() + before.size(), ids.end());
    for (uint32_t id : out) require(vocab_ids.count(id) == 1, "id not from the vocabulary", text);
    const size_t words = words_of(text).size();
    // Each word must yield at least one id, so the word count is a lower bound: three words with
    // two ids mean that one was lost.
    require(out.size() >= words, "a word gave no id", text);
    if (words == 0) require(out.empty(), "text without words gave ids", text);
    return std::nullopt;
}

// A set, since several texts may share one id; it can therefore be smaller than the vocabulary.
// Built from the same model that checked_encode is given, it can serve many calls.
inline std::unordered_set<uint32_t> ids_of(const TokenizerModel& model) {
    std::unordered_set<uint32_t> ids;
    for (const VocabMap::Entry& entry : model.vocab.entries()) ids.insert(entry.id);
    return ids;
}

}  // namespace fuzz
