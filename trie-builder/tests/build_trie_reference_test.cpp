// build_trie against a plain, literal construction on many random vocabularies: pointer
// trie with per-node hash maps, breadth-first placement, each base searched from 1 one
// candidate at a time, arrays grown by the doubling rule and truncated at the end.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <random>
#include <unordered_map>

#include "build_trie.h"
#include "trie_arrays.h"

namespace quillmere::trie_test {
namespace {

// Node of the pointer trie. Children are held as indices into the node vector, not as addresses,
// so they stay valid when that vector reallocates.
struct LiteralNode {
    std::optional<uint32_t> token_id;
    std::optional<float> unigram_score;
    std::unordered_map<uint8_t, uint32_t> children;
};

struct LiteralResult {
    TrieArrays arrays;
    bool grew = false;  // whether placement had to grow the arrays
};

// Walks from node 0, the root, and returns a node index, with FREE_SLOT standing for "no such
// path". Empty bytes give the root, and a path that ends on an inner node is found just like a
// full text.
uint32_t literal_find_node(const std::vector<LiteralNode>& nodes, std::string_view bytes) {
    uint32_t cur = 0;
    for (const char ch : bytes) {
        const auto it = nodes[cur].children.find(uint8_t(ch));
        if (it == nodes[cur].children.end()) return FREE_SLOT;
        cur = it->second;
    }
    return cur;
}

// Works in three steps: insert the texts into a pointer trie, attach scores, then place the nodes
// into slots. Placement is first-fit, so the result depends only on the order in which nodes are
// visited and not on how the vocabulary lists its texts.
LiteralResult literal_build(const TokenizerModel& model) {
    std::vector<LiteralNode> nodes(1);
    for (const VocabMap::Entry& e : model.vocab.entries()) {
        uint32_t cur = 0;
        for (const char ch : model.vocab.text_of(e)) {
            const auto it = nodes[cur].children.find(uint8_t(ch));
            if (it != nodes[cur].children.end()) {
                cur = it->second;
            } else {
                // Adding a node may move the whole vector, so the parent is indexed again
                // afterwards, and the iterator from the failed lookup is not used past this point.
                nodes.emplace_back();
                const uint32_t fresh = uint32_t(nodes.size() - 1);
                nodes[cur].children[uint8_t(ch)] = fresh;
                cur = fresh;
            }
        }
        // The empty text never enters the inner loop, so its id lands on the root.
        nodes[cur].token_id = e.id;
    }
    if (model.model_type == ModelType::Unigram) {
        // Scores follow list order, so a later entry for the same token overwrites an earlier one.
        // Tokens that end on an inner node get a score without an id, and tokens with no path are
        // skipped.
        for (const ScoreEntry& entry : model.scores) {
            const uint32_t node = literal_find_node(nodes, entry.token);
            if (node != FREE_SLOT) nodes[node].unigram_score = entry.score;
        }
    }

    LiteralResult result;
    TrieArrays& a = result.arrays;
    a.prefix = model.continuing_subword_prefix.value_or("##");
    size_t count = std::max<size_t>(4 * nodes.size(), MIN_SLOTS);
    a.base.assign(count, 0);
    a.check.assign(count, FREE_SLOT);
    a.token_ids.assign(count, std::nullopt);
    a.score_bits.assign(count, std::nullopt);
    std::vector<uint32_t> slot_of(nodes.size(), FREE_SLOT);
    slot_of[0] = 0;
    // The root is its own parent. This also marks slot 0 as taken.
    a.check[0] = 0;
    std::deque<uint32_t> queue{0};
    uint32_t max_slot = 0;
    // Breadth-first: a node's children get their slots when the node is taken from the queue. Each
    // placement sees the slots used by the earlier ones, so another visiting order would give
    // another layout.
    while (!queue.empty()) {
        const uint32_t u = queue.front();
        queue.pop_front();
        const uint32_t s = slot_of[u];
        max_slot = std::max(max_slot, s);
        a.token_ids[s] = nodes[u].token_id;
        if (nodes[u].unigram_score) a.score_bits[s] = std::bit_cast<uint32_t>(*nodes[u].unigram_score);
        // A childless node keeps base 0. Leaving here also keeps bytes.back() below from being
        // called on an empty vector.
        if (nodes[u].children.empty()) continue;
        std::vector<uint8_t> bytes;
        for (const auto& [c, v] : nodes[u].children) bytes.push_back(c);
        // The hash map yields children in no fixed order. Sorting gives the largest byte at the
        // back and queues siblings in ascending byte order.
        std::sort(bytes.begin(), bytes.end());
        const size_t m = bytes.back();
        size_t b = 1;
        for (;;) {
            // The highest slot this base can touch is b + m, so the arrays must hold b + m + 1
            // slots before the check below reads them. With 512 slots, base 257 and largest byte
            // 255, 513 are needed and the arrays grow to 1026. The new slots are free, so the
            // search ends.
            if (b + m + 1 > count) {
                count = std::max(2 * (b + m + 1), 2 * count);
                a.base.resize(count, 0);
                a.check.resize(count, FREE_SLOT);
                a.token_ids.resize(count, std::nullopt);
                a.score_bits.resize(count, std::nullopt);
                result.grew = true;
            }
            if (std::all_of(bytes.begin(), bytes.end(), [&](uint8_t c) { return a.check[b + c] == FREE_SLOT; })) break;
            ++b;
        }
        a.base[s] = int32_t(b);
        for (const uint8_t c : bytes) {
            const uint32_t v = nodes[u].children.at(c);
            // A child's check names its parent's slot, which tells the children of different nodes
            // apart when their ranges interleave.
            a.check[b + c] = s;
            slot_of[v] = uint32_t(b + c);
            max_slot = std::max(max_slot, uint32_t(b + c));
            queue.push_back(v);
        }
    }
    // Cuts everything after the last used slot, so the spare capacity left by growth doesn't show
    // in the comparison.
    a.base.resize(max_slot + 1);
    a.check.resize(max_slot + 1);
    a.token_ids.resize(max_slot + 1);
    a.score_bits.resize(max_slot + 1);
    return result;
}

// --- random vocabularies ---

using Rng = std::mt19937;

// Both length bounds are inclusive, and a min_len of 0 can give the empty text. The alphabet must
// not be empty, or size() - 1 wraps around.
std::string random_text(Rng& rng, const std::string& alphabet, size_t min_len, size_t max_len) {
    std::string text(std::uniform_int_distribution<size_t>(min_len, max_len)(rng), '\0');
    for (char& c : text) c = alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
    return text;
}

std::string all_bytes() {
    std::string s;
    for (int c = 0; c < 256; ++c) s.push_back(char(c));
    return s;
}

float random_score(Rng& rng) {
    static const float specials[] = {-0.0f, 0.0f, -std::numeric_limits<float>::infinity(),
                                     std::numeric_limits<float>::infinity(),
                                     std::numeric_limits<float>::denorm_min()};
    // About one score in eight is a special value. Zero and -0.0 compare equal as floats, so only
    // the bit patterns can show that one was kept as the other.
    if (rng() % 8 == 0) return specials[rng() % std::size(specials)];
    return std::uniform_real_distribution<float>(-20.0f, 0.0f)(rng);
}

// Random ids (the largest one included, duplicates likely), a random model type and prefix,
// and a score list naming vocabulary texts, inner prefixes and absent texts, with repeats.
TokenizerModel random_model(Rng& rng, const std::vector<std::string>& texts) {
    TokenizerModel model;
    model.model_type = ModelType(rng() % 3);
    for (const std::string& text : texts) {
        // The modulus is one more than the number of texts, so ids run from 0 to texts.size().
        const uint32_t id = rng() % 16 == 0 ? 0xFFFFFFFFu : uint32_t(rng() % (texts.size() + 1));
        model.vocab.assign(text, id);
    }
    for (const std::string& text : texts) {
        if (rng() % 2 == 0) model.scores.push_back({text, random_score(rng)});
        // The cut length runs from 0 to the full size, so this may score the root, an inner node
        // or the text itself.
        if (rng() % 8 == 0) model.scores.push_back({text.substr(0, rng() % (text.size() + 1)), random_score(rng)});
        if (rng() % 16 == 0) model.scores.push_back({text + "\x01\x02", random_score(rng)});
    }
    // Kind 0 leaves the prefix unset, which the literal build turns into "##". The empty string of
    // kind 1 is a set value and has to survive as empty.
    const int prefix_kind = int(rng() % 3);
    if (prefix_kind == 1) model.continuing_subword_prefix = "";
    if (prefix_kind == 2) model.continuing_subword_prefix = "@@";
    return model;
}

// The count is the number of draws; short texts over a small alphabet repeat, so the vocabulary
// can end up smaller.
std::vector<std::string> texts_over(Rng& rng, const std::string& alphabet, size_t count,
                                    size_t min_len, size_t max_len) {
    std::vector<std::string> texts;
    for (size_t i = 0; i < count; ++i) texts.push_back(random_text(rng, alphabet, min_len, max_len));
    return texts;
}

// Few nodes but wide, scattered child sets: the root's children and the first sets push
// the later sets past the initial capacity.
std::vector<std::string> sparse_wide_texts(Rng& rng) {
    std::vector<std::string> texts;
    const std::string bytes = all_bytes();
    for (int i = 0; i < 64; ++i) texts.push_back(random_text(rng, bytes, 1, 1));
    for (int i = 0; i < 3; ++i) {
        // Copied, because the pushes below may reallocate the vector. After the first round the
        // head may itself be an extended text. Each draw adds at most one node, so the trie has at
        // most 1 + 64 + 3 * 48 = 209 nodes and the starting capacity stays small.
        const std::string head = texts[rng() % texts.size()];
        for (int j = 0; j < 48; ++j) texts.push_back(head + random_text(rng, bytes, 1, 1));
    }
    return texts;
}

struct Family {
    const char* name;
    int runs;
    std::function<std::vector<std::string>(Rng&)> texts;
};

// Alphabets that contain byte 0x00 are built with an explicit length or byte by byte, since a
// plain literal would end at the first zero.
const Family families[] = {
    {"two letters, dense collisions", 40, [](Rng& r) { return texts_over(r, "ab", 150, 0, 12); }},
    {"four letters", 15, [](Rng& r) { return texts_over(r, "acgt", 600, 1, 8); }},
    {"edge bytes", 30, [](Rng& r) { return texts_over(r, std::string("\x00\x01\x7f\x80\xfe\xff", 6), 300, 1, 6); }},
    {"all bytes, short", 30, [](Rng& r) { return texts_over(r, all_bytes(), 400, 1, 3); }},
    {"all bytes, wide fan-out", 6, [](Rng& r) { return texts_over(r, all_bytes(), 4000, 2, 2); }},
    // Wide child sets placed late, which must cross long crowded stretches.
    {"all bytes, two levels, crowded", 2, [](Rng& r) { return texts_over(r, all_bytes(), 12000, 2, 2); }},
    {"deep chains", 10, [](Rng& r) { return texts_over(r, "xyz", 6, 20, 300); }},
    {"sparse wide sets", 40, sparse_wide_texts},
};

TEST(BuildTrieReference, MatchesLiteralConstructionOnRandomVocabularies) {
    for (const Family& family : families) {
        int grew = 0;
        for (int run = 0; run < family.runs; ++run) {
            // The seed depends on the run alone, so the family and run printed on failure are
            // enough to repeat a case with the same standard library. The standard fixes the
            // engine's sequence but not that of the distributions.
            Rng rng(uint32_t(run * 7919 + 17));
            const TokenizerModel model = random_model(rng, family.texts(rng));
            const LiteralResult expected = literal_build(model);
            grew += expected.grew;
            EXPECT_EQ(first_difference(expected.arrays, arrays_of(build_trie(model))), "")
                << family.name << ", run " << run;
        }
        // This string has to match the name in the families table; otherwise the growth check
        // below is skipped without notice.
        if (std::string(family.name) == "sparse wide sets") {
            EXPECT_GT(grew, 0) << "no run placed children past the initial capacity";
        }
    }
}

// Children that land past the initial 512 slots: the root's children at slots 16, 32, .., 256
// block every base below 257 for the node "\x0f" with children 0x00..0x0F and 0xFF.
TEST(BuildTrieReference, ChildrenBeyondTheInitialCapacity) {
    std::vector<std::pair<std::string, uint32_t>> vocab;
    // Bytes 0x0F, 0x1F, .., 0xFF: with the root at base 1, they land on the slots 16 apart.
    for (int i = 1; i <= 16; ++i) vocab.push_back({std::string(1, char(16 * i - 1)), uint32_t(i)});
    // Sixteen consecutive children cover slots b to b + 15, and for each b from 1 to 256 that
    // window holds a multiple of 16 that is already taken.
    for (int c = 0; c < 16; ++c) vocab.push_back({std::string("\x0f") + char(c), uint32_t(100 + c)});
    vocab.push_back({"\x0f\xff", 200});
    const TokenizerModel model = make_model(ModelType::WordPiece, vocab);
    const LiteralResult expected = literal_build(model);
    ASSERT_TRUE(expected.grew);
    const DoubleArrayTrie trie = build_trie(model);
    EXPECT_EQ(first_difference(expected.arrays, arrays_of(trie)), "");
    EXPECT_EQ(trie.base_at(16), 257);
    // Base 257 plus byte 0xFF is slot 512, the last one used, hence 513 slots.
    EXPECT_EQ(trie.slot_count(), 257u + 255u + 1u);
}

}  // namespace
}  // namespace quillmere::trie_test
