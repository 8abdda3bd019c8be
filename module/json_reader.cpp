/*
 * Turns the text of a definition file into an HfJson in one forward pass over a single scanner.
 * The record readers accept either an object or an array and pass a field index to a callback,
 * which picks the reader for that value. Each value reader must consume exactly its own value,
 * because the next one starts where it stopped. A false return is passed straight up, and
 * parse_definition turns it into an Error; running out of memory leaves as std::bad_alloc instead.
 */
#include "json_reader.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "json_number.h"
#include "json_scanner.h"

namespace quillmere {

namespace {

using Step = JsonScanner::Step;

// Each enumerator is an index into MODEL_FIELDS, a bit number in the field masks and a position in
// the array form, so reordering them changes which array files are accepted.
enum ModelField : size_t { TYPE, VOCAB, MERGES, VOCAB_SCORES, CONTINUING_SUBWORD_PREFIX };

constexpr std::array<std::string_view, 1> JSON_FIELDS = {"model"};
constexpr uint32_t JSON_REQUIRED = 1u << 0;
constexpr std::array<std::string_view, 5> MODEL_FIELDS = {
    "type", "vocab", "merges", "vocab_scores", "continuing_subword_prefix"};
// Bits 0 and 1, a mask of 3. The other fields may be absent from an object, but the array form
// still needs an element for them, such as null.
constexpr uint32_t MODEL_REQUIRED = (1u << TYPE) | (1u << VOCAB);

// A vocab member read but not yet inserted: its text is in the file or, when it had escapes,
// in the side buffer of decoded keys.
struct PendingToken {
    // An offset, not a pointer, because the buffer of decoded keys can move while it grows.
    uint64_t offset : 63;
    uint64_t decoded : 1;
    uint32_t length;
    uint32_t id;
};

// Room for the vocab members and merge items that the rest of the file could hold, at about
// this many bytes each ("token": id, "a b", plus spacing): estimates that save most regrowth
// of the lists, whose untouched room costs no memory.
constexpr size_t BYTES_PER_VOCAB_MEMBER = 16;
// With 1,200,000 bytes left, the list starts with room for 100,000 items.
constexpr size_t BYTES_PER_MERGE_ITEM = 12;

// Appends a merge text to the arena, which has room for it; its offset there. Offsets are 32-bit.
uint32_t append_merge_text(TextArena& arena, std::string_view text) {
    // Limiting the end of the text, not just its start, also keeps its length within 32 bits, so
    // the length casts in read_merge_item lose nothing.
    if (arena.size + text.size() > 0xFFFFFFFFull) throw std::bad_alloc();
    const uint32_t offset = uint32_t(arena.size);
    std::memcpy(arena.bytes.get() + arena.size, text.data(), text.size());
    arena.size += text.size();
    return offset;
}

class DefinitionReader {
public:
    // Both members view the same bytes; read_vocab relies on this when it turns a key's address
    // into an offset. The text must outlive the reader.
    explicit DefinitionReader(std::string_view text) : text_(text), scanner_(text) {}

    bool read_document(HfJson& json) {
        if (!read_json_record(json)) return false;
        if (!scanner_.at_end()) return scanner_.fail("text after the document");
        return true;
    }

    std::string failure() const { return scanner_.failure(); }

private:
    // A record is an object with its fields by name (others skipped), or an array of all its
    // fields in order.
    template <size_t N, class ReadField>
    bool read_record(const std::array<std::string_view, N>& names, uint32_t required, ReadField read_field) {
        const int c = scanner_.peek();
        if (c == '{') return read_record_object(names, required, read_field);
        if (c == '[') return read_record_array(N, read_field);
        return scanner_.fail("expected a record (an object or an array)");
    }

    template <size_t N, class ReadField>
    bool read_record_object(const std::array<std::string_view, N>& names, uint32_t required,
                            ReadField read_field) {
        scanner_.advance();
        uint32_t seen = 0;
        bool first = true;
        JsonString key;
        for (;;) {
            const Step step = scanner_.next_member(first, key);
            if (step == Step::Fail) return false;
            if (step == Step::End) break;
            size_t field = 0;
            while (field < N && names[field] != key.text) ++field;
            // An unknown field's value must still be consumed to reach the next member. Its name
            // is not recorded, so unknown names may repeat.
            if (field == N) {
                if (!scanner_.skip_value()) return false;
                continue;
            }
            // Checked before the value is read, so a second "merges" cannot replace the arena that
            // earlier items point into. A field given as null counts as seen too.
            if (seen & (1u << field)) return scanner_.fail("repeated field");
            seen |= 1u << field;
            if (!read_field(field)) return false;
        }
        // An object with only "type" has seen = 1, and 1 & 3 is not 3, so it fails.
        if ((seen & required) != required) return scanner_.fail("a required field is missing");
        return true;
    }

    template <class ReadField>
    bool read_record_array(size_t count, ReadField read_field) {
        scanner_.advance();
        bool first = true;
        // The position is the field index. No required mask is needed, since a missing position is
        // already an error: a model array of two elements fails at field 2.
        for (size_t field = 0; field < count; ++field) {
            const Step step = scanner_.next_element(first);
            if (step == Step::Fail) return false;
            if (step == Step::End) return scanner_.fail("record array has too few elements");
            if (!read_field(field)) return false;
        }
        // One step past the last field must find the closing bracket. On Step::Fail the last line
        // returns false and leaves the scanner's own failure in place.
        const Step step = scanner_.next_element(first);
        if (step == Step::Item) return scanner_.fail("record array has too many elements");
        return step == Step::End;
    }

    bool read_json_record(HfJson& json) {
        return read_record(JSON_FIELDS, JSON_REQUIRED, [&](size_t) { return read_model_record(json.model); });
    }

    bool read_model_record(HfModel& model) {
        return read_record(MODEL_FIELDS, MODEL_REQUIRED, [&](size_t field) {
            switch (field) {
                case TYPE: return read_string_into(model.type);
                case VOCAB: return read_vocab(model.vocab);
                case MERGES: return read_merges(model.merges, model.merge_text);
                case VOCAB_SCORES: return read_scores(model.vocab_scores);
                default: return read_optional_string(model.continuing_subword_prefix);
            }
        });
    }

    bool read_string_into(std::string& out) {
        JsonString text;
        if (!scanner_.read_string(text)) return false;
        out.assign(text.text);
        return true;
    }

    bool read_optional_string(std::optional<std::string>& out) {
        // Null leaves the optional empty, while "" gives one that holds an empty string.
        if (scanner_.peek() == 'n') return scanner_.read_null();
        return read_string_into(out.emplace());
    }

    bool read_vocab(VocabMap& vocab) {
        if (scanner_.peek() != '{') return scanner_.fail("expected the vocab object");
        scanner_.advance();
        // Collect the members first, so the map is reserved once at its final size.
        std::vector<PendingToken> pending;
        pending.reserve(scanner_.remaining() / BYTES_PER_VOCAB_MEMBER);
        std::string decoded_keys;
        size_t text_bytes = 0;
        bool first = true;
        JsonString key;
        JsonNumber number;
        for (;;) {
            const Step step = scanner_.next_member(first, key);
            if (step == Step::Fail) return false;
            if (step == Step::End) break;
            // The map holds 32-bit text offsets: a longer key cannot be held.
            if (key.text.size() > 0xFFFFFFFFull) throw std::bad_alloc();
            PendingToken token{0, key.copied, uint32_t(key.text.size()), 0};
            if (key.copied) {
                // Taken before the append, so it is where this key will start: after decoded keys
                // of 2 and 1 bytes, the next offset is 3.
                token.offset = decoded_keys.size();
                decoded_keys.append(key.text);
            } else {
                // A key without escapes is a view into the file text, so the pointer difference is
                // its offset there.
                token.offset = size_t(key.text.data() - text_.data());
            }
            if (!scanner_.read_number(number)) return false;
            const std::optional<uint32_t> id = token_id_of(number);
            // Rejects -1, 1.0 and 4294967296, among others. The failure is placed at the number's
            // first character, which the scanner has already passed.
            if (!id) return scanner_.fail_at(number.text.data(), "token id is not an integer from 0 to 4294967295");
            token.id = *id;
            pending.push_back(token);
            text_bytes += token.length;
        }
        vocab.reserve(pending.size(), text_bytes);
        for (const PendingToken& token : pending) {
            // The buffer's address is taken only now, when decoded_keys no longer grows.
            const char* source = token.decoded ? decoded_keys.data() : text_.data();
            vocab.assign(std::string_view(source + token.offset, token.length), token.id);
        }
        return true;
    }

    bool read_merges(std::optional<std::vector<HfMergeItem>>& merges, TextArena& arena) {
        const int c = scanner_.peek();
        if (c == 'n') return scanner_.read_null();
        if (c != '[') return scanner_.fail("expected the merges array or null");
        scanner_.advance();
        // An empty array gives a list with no items, distinct from the empty optional left by null
        // or an absent field.
        std::vector<HfMergeItem>& items = merges.emplace();
        items.reserve(scanner_.remaining() / BYTES_PER_MERGE_ITEM);
        // Decoding never lengthens a string, so the rest of the file bounds the merge texts:
        // one allocation, never moved; its untouched room costs no memory.
        arena = TextArena{std::make_unique_for_overwrite<char[]>(scanner_.remaining()), 0};
        bool first = true;
        for (;;) {
            const Step step = scanner_.next_element(first);
            if (step == Step::Fail) return false;
            if (step == Step::End) return true;
            if (!read_merge_item(items, arena)) return false;
        }
    }

    // "first second" (split later, at assembly) or ["first", "second"].
    bool read_merge_item(std::vector<HfMergeItem>& items, TextArena& arena) {
        JsonString text;
        const int c = scanner_.peek();
        if (c == '"') {
            if (!scanner_.read_string(text)) return false;
            const uint32_t offset = append_merge_text(arena, text.text);
            // "a b" is stored whole, with first_length 3 and second_length 0.
            items.push_back(HfMergeItem{HfMergeItem::Form::Joined, offset, uint32_t(text.text.size()), 0});
            return true;
        }
        if (c != '[') return scanner_.fail("a merge item is a string or an array of two strings");
        scanner_.advance();
        if (!scanner_.read_string(text)) return false;
        const uint32_t offset = append_merge_text(arena, text.text);
        // Saved now because the second string is read into the same `text`.
        const uint32_t first_length = uint32_t(text.text.size());
        if (!scanner_.expect(',', "a merge pair has two strings")) return false;
        if (!scanner_.read_string(text)) return false;
        // The returned offset is not needed: this text starts at offset + first_length, as long as
        // nothing is appended between the two. For ["a", "bc"] the arena gains "abc" and the
        // lengths are 1 and 2.
        append_merge_text(arena, text.text);
        if (!scanner_.expect(']', "a merge pair has two strings")) return false;
        items.push_back(HfMergeItem{HfMergeItem::Form::Pair, offset, first_length, uint32_t(text.text.size())});
        return true;
    }

    bool read_scores(std::optional<std::vector<ScoreEntry>>& scores) {
        const int c = scanner_.peek();
        if (c == 'n') return scanner_.read_null();
        if (c != '[') return scanner_.fail("expected the vocab_scores array or null");
        scanner_.advance();
        std::vector<ScoreEntry>& entries = scores.emplace();
        bool first = true;
        JsonString token;
        JsonNumber number;
        for (;;) {
            const Step step = scanner_.next_element(first);
            if (step == Step::Fail) return false;
            if (step == Step::End) return true;
            if (!scanner_.expect('[', "a score item is a [token, score] array")) return false;
            if (!scanner_.read_string(token)) return false;
            // Copied before `token` is reused for the next item; the entry then takes over the
            // string.
            std::string text(token.text);
            if (!scanner_.expect(',', "a score item is a [token, score] array")) return false;
            if (!scanner_.read_number(number)) return false;
            const std::optional<float> score = score_of(number);
            // 1e400 fails here, whereas 1e39 fits a double and becomes an infinite float, and
            // 1e-400 becomes zero.
            if (!score) return scanner_.fail_at(number.text.data(), "score beyond the 64-bit float range");
            if (!scanner_.expect(']', "a score item is a [token, score] array")) return false;
            entries.push_back(ScoreEntry{std::move(text), *score});
        }
    }

    std::string_view text_;
    JsonScanner scanner_;
};

}  // namespace

// The message is fixed and the scanner's description goes into the cause. On success the HfJson is
// moved out, and merge items stay valid because they hold offsets into the arena. On failure the
// partly filled records are dropped.
Result<HfJson> parse_definition(std::string_view text) {
    DefinitionReader reader(text);
    HfJson json;
    if (!reader.read_document(json)) return Error{"parse tokenizers.json", reader.failure()};
    return json;
}

}  // namespace quillmere
