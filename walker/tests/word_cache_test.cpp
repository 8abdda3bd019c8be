// The word cache must be invisible: encoding with it gives exactly the ids (or the error)
// that encoding without it gives, whatever was cached before.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "load_model.h"
#include "hot_words.h"
#include "long_word_cache.h"
#include "runtime_tokenizer.h"
#include "single_thread_tokenizer.h"
#include "word_cache.h"

namespace quillmere {
namespace {

TEST(WordCacheKey, WordsDifferingOnlyInLengthOrPaddingAreDistinct) {
    const std::string with_nul("a\0", 2);
    const WordCache::Key a = WordCache::key_of("a");
    const WordCache::Key b = WordCache::key_of(with_nul);
    EXPECT_NE(a.length, b.length);

    WordCache cache;
    const uint32_t ids_a[] = {1};
    cache.store(a, ids_a, 1);
    std::vector<uint32_t> out;
    EXPECT_FALSE(cache.lookup(b, out));
    EXPECT_TRUE(cache.lookup(a, out));
    EXPECT_EQ(out, std::vector<uint32_t>({1}));
}

// The first level answers a word only by its own bytes and length, with the ids last put for
// it, and a word put into an entry replaces the one it held.
TEST(HotWords, AnswersOnlyTheWordPutAndReplacesByEntry) {
    HotWords hot;
    uint32_t out[HotWords::MAX_IDS];
    const WordCache::Key a = WordCache::key_of("a");
    EXPECT_EQ(hot.find(a, out), 0u);  // nothing allocated yet
    const uint32_t ids_a[] = {4, 5};
    hot.put(a, ids_a, 2);
    ASSERT_EQ(hot.find(a, out), 2u);
    EXPECT_EQ(std::vector<uint32_t>(out, out + 2), std::vector<uint32_t>({4, 5}));
    EXPECT_EQ(hot.find(WordCache::key_of(std::string("a\0", 2)), out), 0u);
    EXPECT_EQ(hot.find(WordCache::key_of("b"), out), 0u);

    // Words of every length up to the largest, with the largest number of ids, and a word
    // with more ids than an entry holds, which is not kept.
    std::vector<WordCache::Key> keys;
    for (size_t length = 1; length <= HotWords::MAX_WORD_BYTES; ++length) {
        keys.push_back(WordCache::key_of(std::string(length - 1, 'q') + "\xff"));
        std::vector<uint32_t> ids(HotWords::MAX_IDS, uint32_t(length));
        hot.put(keys.back(), ids.data(), ids.size());
    }
    const std::vector<uint32_t> many(HotWords::MAX_IDS + 1, 9);
    const WordCache::Key crowded = WordCache::key_of("crowded");
    hot.put(crowded, many.data(), many.size());
    EXPECT_EQ(hot.find(crowded, out), 0u);
    for (size_t length = 1; length <= HotWords::MAX_WORD_BYTES; ++length) {
        const WordCache::Key& key = keys[length - 1];
        if (hot.find(key, out) == 0) continue;  // replaced by a later word of the same entry
        EXPECT_EQ(std::vector<uint32_t>(out, out + HotWords::MAX_IDS),
                  std::vector<uint32_t>(HotWords::MAX_IDS, uint32_t(length)));
    }

    // Two words of one entry: the one put last is there, the other is not.
    std::vector<WordCache::Key> same_entry;
    for (uint32_t i = 0; same_entry.size() < 2; ++i) {
        const WordCache::Key key = WordCache::key_of(std::string("w").append(std::to_string(i)));
        if (key.hash >> 20 == 0xFFF) same_entry.push_back(key);
    }
    const uint32_t first = 1, second = 2;
    hot.put(same_entry[0], &first, 1);
    hot.put(same_entry[1], &second, 1);
    EXPECT_EQ(hot.find(same_entry[0], out), 0u);
    ASSERT_EQ(hot.find(same_entry[1], out), 1u);
    EXPECT_EQ(out[0], 2u);
}

// `count` words of 17 to 22 bytes that fall into the last of `buckets` buckets.
std::vector<std::string> words_in_last_bucket(size_t count, size_t buckets) {
    std::vector<std::string> words;
    for (uint32_t i = 0; words.size() < count; ++i) {
        const std::string word = std::string(16, 'p') + std::to_string(i);
        if (WordCache::key_of(word).hash % buckets == buckets - 1) words.push_back(word);
    }
    return words;
}

// Words that fall into one bucket, the last one (so that a read past a bucket's records
// runs off the table, a sanitizer error), differing only in their last key word and their
// length, stored one after the other as misses: every lookup finds its own
// word's ids or nothing (once evicted), never another word's, and the word stored last is
// found. Hits move records to the front, so later stores evict in a changing order.
TEST(WordCacheKey, WordsSharingABucketAreKeptApart) {
    for (const size_t scale : {size_t(1), WordCache::MAX_SCALE}) {
        SCOPED_TRACE(scale);
        const std::vector<std::string> same_bucket = words_in_last_bucket(24, WordCache::BUCKETS * scale);
        // Ids whose bytes (w in base 6, plus 17) are all lengths of the probed words: bytes left
        // behind past the records would read as records of those lengths.
        auto id_of = [](size_t w) {
            uint32_t id = 0;
            for (size_t k = 0; k < 4; ++k, w /= 6) id |= uint32_t(17 + w % 6) << (8 * k);
            return id;
        };
        WordCache cache(scale);
        std::mt19937 random(7);
        for (size_t w = 0; w < same_bucket.size(); ++w) {
            const std::vector<uint32_t> ids(1 + w % WordCache::MAX_IDS, id_of(w));
            std::vector<uint32_t> out;
            ASSERT_FALSE(cache.lookup(WordCache::key_of(same_bucket[w]), out));
            cache.store(WordCache::key_of(same_bucket[w]), ids.data(), ids.size());
            for (size_t v = 0; v <= w; ++v) {
                const size_t probe = v == 0 ? w : random() % (w + 1);
                out.clear();
                if (cache.lookup(WordCache::key_of(same_bucket[probe]), out)) {
                    EXPECT_EQ(out, std::vector<uint32_t>(1 + probe % WordCache::MAX_IDS, id_of(probe)));
                } else {
                    EXPECT_NE(probe, w) << "the word stored last is missing";
                }
            }
        }
    }
}

// A word found again stays while any number of words seen once come through its bucket:
// each new word takes the place of the one before it, behind the word that was found.
TEST(WordCacheKey, AWordFoundAgainOutlastsWordsSeenOnce) {
    const std::vector<std::string> words = words_in_last_bucket(40, WordCache::BUCKETS);
    WordCache cache;
    const uint32_t kept_ids[] = {5, 6};
    std::vector<uint32_t> out;
    cache.store(WordCache::key_of(words[0]), kept_ids, 2);
    ASSERT_TRUE(cache.lookup(WordCache::key_of(words[0]), out));
    for (size_t w = 1; w < words.size(); ++w) {
        const uint32_t once[] = {uint32_t(w)};
        ASSERT_FALSE(cache.lookup(WordCache::key_of(words[w]), out));
        cache.store(WordCache::key_of(words[w]), once, 1);
    }
    // The word seen once last is answered too.
    out.clear();
    ASSERT_TRUE(cache.lookup(WordCache::key_of(words.back()), out));
    EXPECT_EQ(out, std::vector<uint32_t>({uint32_t(words.size() - 1)}));
    out.clear();
    ASSERT_TRUE(cache.lookup(WordCache::key_of(words[0]), out));
    EXPECT_EQ(out, std::vector<uint32_t>({5, 6}));
}

// What the cache answers for each word: its ids, or nothing.
std::vector<std::vector<uint32_t>> answers(WordCache& cache, const std::vector<std::string>& words) {
    std::vector<std::vector<uint32_t>> found;
    for (const std::string& word : words) {
        std::vector<uint32_t> out;
        if (!cache.lookup(WordCache::key_of(word), out)) out = {};
        found.push_back(out);
    }
    return found;
}

// A cache stays at each size through the stores allowed there, then grows at the next one,
// moving every record: each word answers as before, with its own ids, up to the largest size.
TEST(WordCacheGrowth, EveryWordAnswersAsBeforeEachTimeTheTableGrows) {
    WordCache cache(WordCache::MAX_SCALE);
    std::vector<std::string> words;
    // Up to nine ids, as most words have: a bucket keeps a few such records.
    auto ids_of = [](size_t w) { return std::vector<uint32_t>(1 + w % 9, uint32_t(w)); };
    // The table has one bucket more than it uses (see WordCache::allocate).
    auto table_bytes = [](size_t buckets) { return (buckets + 1) * WordCache::BUCKET_BYTES; };
    auto store_next = [&] {
        const size_t w = words.size();
        words.push_back(std::string("g").append(std::to_string(w * 7919 % 1000003)).append(w % 17, 'x'));
        const std::vector<uint32_t> ids = ids_of(w);
        std::vector<uint32_t> out;
        ASSERT_FALSE(cache.lookup(WordCache::key_of(words.back()), out));
        cache.store(WordCache::key_of(words.back()), ids.data(), ids.size());
    };
    const size_t largest = WordCache::BUCKETS * WordCache::MAX_SCALE;
    for (size_t buckets = WordCache::FIRST_BUCKETS; buckets < largest;) {
        SCOPED_TRACE(buckets);
        const size_t stores_at_this_size = words.size() + WordCache::STORES_PER_BUCKET_BEFORE_GROWING * buckets;
        while (words.size() < stores_at_this_size) store_next();
        EXPECT_EQ(cache.memory_bytes(), table_bytes(buckets));
        const std::vector<std::vector<uint32_t>> before = answers(cache, words);
        EXPECT_GT(std::count_if(before.begin(), before.end(), [](const auto& ids) { return !ids.empty(); }),
                  ptrdiff_t(std::min(words.size(), buckets * 2)));

        store_next();
        buckets = buckets < WordCache::BUCKETS ? WordCache::BUCKETS : largest;
        EXPECT_EQ(cache.memory_bytes(), table_bytes(buckets));
        std::vector<std::vector<uint32_t>> after = answers(cache, words);
        EXPECT_EQ(after.back(), ids_of(words.size() - 1));
        after.pop_back();
        EXPECT_EQ(after, before);
    }
}

TEST(WordCacheKey, OnlyShortWordsWithFewIdsAreKept) {
    EXPECT_TRUE(WordCache::cacheable(std::string(WordCache::MAX_WORD_BYTES, 'x')));
    EXPECT_FALSE(WordCache::cacheable(std::string(WordCache::MAX_WORD_BYTES + 1, 'x')));
    EXPECT_FALSE(WordCache::cacheable(""));

    WordCache cache;
    const WordCache::Key key = WordCache::key_of("word");
    const std::vector<uint32_t> many(WordCache::MAX_IDS + 1, 7);
    cache.store(key, many.data(), many.size());
    std::vector<uint32_t> out;
    EXPECT_FALSE(cache.lookup(key, out));
}

struct Outcome {
    std::vector<uint32_t> ids;
    std::string error;
    bool operator==(const Outcome&) const = default;
};

using WordCacheUse = RuntimeTokenizer::WordCacheUse;

Outcome encode(SingleThreadTokenizer& tokenizer, std::string_view text, WordCacheUse cache_use) {
    Outcome outcome;
    if (auto failure = tokenizer.encode(text, outcome.ids, cache_use)) outcome.error = failure->message;
    return outcome;
}

std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

class CachedEncodingMatchesUncached : public ::testing::TestWithParam<const char*> {};

TEST_P(CachedEncodingMatchesUncached, OnTheSharedCorpora) {
    const std::string shared = QUILLMERE_SHARED_DIR;
    Result<TokenizerModel> model = load_model(shared + "/fixtures/" + GetParam());
    if (!model.ok()) GTEST_SKIP() << "shared fixtures are absent (" << shared << ")";
    SingleThreadTokenizer tokenizer(build_runtime_tokenizer(std::move(model.value())));

    for (const char* corpus : {"en-mail.txt", "multilingual.txt"}) {
        const std::vector<std::string> lines = read_lines(shared + "/corpora/" + corpus);
        ASSERT_FALSE(lines.empty());
        // Every third line, so the cache holds words of earlier lines when later ones come.
        for (size_t i = 0; i < lines.size(); i += 3) {
            ASSERT_EQ(encode(tokenizer, lines[i], WordCacheUse::USE),
                      encode(tokenizer, lines[i], WordCacheUse::BYPASS))
                << corpus << " line " << i + 1;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CachedEncodingMatchesUncached,
                         ::testing::Values("bpe-32k.json", "bpe-152k.json", "wordpiece-30k.json",
                                           "unigram-16k.json"));

// Small models whose words often fail, are unknown, or share a cache slot.
std::vector<SingleThreadTokenizer> small_tokenizers() {
    std::vector<SingleThreadTokenizer> tokenizers;
    for (ModelType type : {ModelType::WordPiece, ModelType::Unigram, ModelType::BPE}) {
        TokenizerModel model;
        model.model_type = type;
        uint32_t id = 0;
        for (const char* entry : {"a", "b", "ab", "##b", "ba", "aab", "<unk>"}) {
            if (type == ModelType::Unigram || std::string_view(entry) != "<unk>") {
                model.vocab.assign(entry, id++);
            }
        }
        static const std::string merge_text = "abaab";
        model.merges = {MergeRule{std::string_view(merge_text).substr(0, 1),
                                  std::string_view(merge_text).substr(1, 1), 0},
                        MergeRule{std::string_view(merge_text).substr(1, 1),
                                  std::string_view(merge_text).substr(0, 1), 1}};
        tokenizers.emplace_back(build_runtime_tokenizer(std::move(model)));
    }
    return tokenizers;
}

TEST(CachedEncodingMatchesUncached, OnRandomTextsOfSmallModels) {
    std::mt19937 random(12345);
    const char alphabet[] = {'a', 'b', 'c', ' '};
    for (SingleThreadTokenizer& tokenizer : small_tokenizers()) {
        for (int round = 0; round < 20000; ++round) {
            std::string text;
            const int length = int(random() % 12);
            for (int i = 0; i < length; ++i) text += alphabet[random() % 4];
            ASSERT_EQ(encode(tokenizer, text, WordCacheUse::USE),
                      encode(tokenizer, text, WordCacheUse::BYPASS))
                << text;
        }
    }
}

// `count` distinct words, each made by `make` and kept when `keep` says so, in the order made.
template <class Make, class Keep>
std::vector<std::string> distinct_words(size_t count, Make make, Keep keep) {
    std::vector<std::string> words;
    std::set<std::string> seen;
    while (words.size() < count) {
        std::string word = make();
        if (keep(word) && seen.insert(word).second) words.push_back(std::move(word));
    }
    return words;
}

// Long texts of words drawn with heavy repetition from a pool whose cacheable words all fall
// into a few buckets, so records are evicted and moved to the front all the time; word
// lengths run past the longest cacheable word, and a rare unknown character makes some
// texts fail midway.
TEST(CachedEncodingMatchesUncached, OnLongRepetitiveTextsWithEvictions) {
    std::mt19937 random(2024);
    const std::vector<std::string> pool = distinct_words(
        3000,
        [&] {
            std::string word;
            const size_t length = 1 + random() % (WordCache::MAX_WORD_BYTES + 16);
            for (size_t i = 0; i < length; ++i) word += random() % 3000 == 0 ? 'c' : "ab"[random() % 2];
            return word;
        },
        [&](const std::string& word) {  // few buckets
            return WordCache::cacheable(word) ? WordCache::key_of(word).hash % WordCache::BUCKETS < 16
                                              : random() % 50 == 0;
        });
    // Word i of the pool comes about 1/(i+1) as often as the first.
    auto draw = [&] {
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(random);
        return std::min(pool.size() - 1, size_t(std::exp(u * std::log(double(pool.size())))) - 1);
    };
    const char* const separators[] = {" ", "  ", "\t", "\n", "\u3000"};
    for (SingleThreadTokenizer& tokenizer : small_tokenizers()) {
        for (int round = 0; round < 300; ++round) {
            std::string text;
            const int words = int(random() % 600);
            for (int i = 0; i < words; ++i) {
                text += separators[random() % 5];
                text += pool[draw()];
            }
            ASSERT_EQ(encode(tokenizer, text, WordCacheUse::USE),
                      encode(tokenizer, text, WordCacheUse::BYPASS))
                << "round " << round;
        }
    }
}

}  // namespace
}  // namespace quillmere

namespace quillmere {
namespace {

bool same_key(const WordCache::Key& a, const WordCache::Key& b) {
    return a.words[0] == b.words[0] && a.words[1] == b.words[1] && a.words[2] == b.words[2] &&
           a.length == b.length && a.hash == b.hash;
}

// The key read with fixed-size loads equals the key of the word alone, for every word of 1
// to 24 bytes at every place of buffers of every size up to 60 (kept in storage of exactly
// that size, so that a read past either end is a sanitizer error).
TEST(WordCacheKey, BufferedKeyEqualsThePlainKeyAtEveryPlaceAndBufferEnd) {
    for (size_t size = 1; size <= 60; ++size) {
        std::unique_ptr<char[]> buffer(new char[size]);
        for (size_t i = 0; i < size; ++i) buffer[i] = char(0x80 | (i * 37 + size));
        const char* begin = buffer.get();
        const char* end = begin + size;
        for (size_t start = 0; start < size; ++start) {
            for (size_t length = 1; length <= WordCache::MAX_WORD_BYTES && start + length <= size; ++length) {
                const std::string_view word(begin + start, length);
                ASSERT_TRUE(same_key(WordCache::key_of(word, end), WordCache::key_of(word)))
                    << "size " << size << " start " << start << " length " << length;
            }
        }
    }
}

}  // namespace
}  // namespace quillmere

namespace quillmere {
namespace {

// Long words of the given length falling into the last set of the long-word table (so that
// a read past a slot runs off the table), differing only in their last bytes.
std::vector<std::string> long_words_in_last_set(size_t count, size_t length, size_t scale) {
    const size_t sets = LongWordCache::SETS * scale;
    std::vector<std::string> words;
    for (uint32_t i = 0; words.size() < count; ++i) {
        std::string word = std::string(length, 'q');
        const std::string tail = std::to_string(i);
        word.replace(length - tail.size(), tail.size(), tail);
        if (LongWordCache::hash_of(word) % sets == sets - 1) {
            words.push_back(word);
        }
    }
    return words;
}

// In one set, a new word goes into the first slot while it is empty, and then replaces the one
// stored last unless that one was found again since, which moved it to the first slot; a word is found only by its own bytes and length, never
// by a hash it shares with another word.
TEST(LongWordCache, KeepsTheWordFoundAgainAndComparesTheBytes) {
    static_assert(LongWordCache::WAYS == 2);
    for (const size_t scale : {size_t(1), WordCache::MAX_SCALE}) {
        SCOPED_TRACE(scale);
        const std::vector<std::string> words = long_words_in_last_set(4, LongWordCache::MAX_WORD_BYTES, scale);
        auto hash = [](const std::string& word) { return LongWordCache::hash_of(word); };
        LongWordCache cache(scale);
        std::vector<uint32_t> out;
        ASSERT_FALSE(cache.lookup(words[0], hash(words[0]), out));
        const std::vector<uint32_t> ids0(LongWordCache::MAX_IDS, 10), ids1{11, 12}, ids2{13}, ids3{14};
        cache.store(words[0], hash(words[0]), ids0.data(), ids0.size());

        // The same hash with other bytes, or a prefix of the word, is a miss.
        EXPECT_FALSE(cache.lookup(words[1], hash(words[0]), out));
        const std::string prefix = words[0].substr(0, words[0].size() - 1);
        EXPECT_FALSE(cache.lookup(prefix, hash(words[0]), out));
        EXPECT_TRUE(out.empty());

        ASSERT_TRUE(cache.lookup(words[0], hash(words[0]), out));  // in the first slot
        EXPECT_EQ(out, ids0);
        cache.store(words[1], hash(words[1]), ids1.data(), ids1.size());
        cache.store(words[2], hash(words[2]), ids2.data(), ids2.size());  // replaces words[1]
        out.clear();
        EXPECT_FALSE(cache.lookup(words[1], hash(words[1]), out));
        ASSERT_TRUE(cache.lookup(words[2], hash(words[2]), out));  // swaps with words[0]
        cache.store(words[3], hash(words[3]), ids3.data(), ids3.size());  // replaces words[0]
        EXPECT_FALSE(cache.lookup(words[0], hash(words[0]), out));
        ASSERT_TRUE(cache.lookup(words[3], hash(words[3]), out));
        ASSERT_TRUE(cache.lookup(words[2], hash(words[2]), out));
        EXPECT_EQ(out, std::vector<uint32_t>({13, 14, 13}));
    }
}

// Two words that share a set and come once per pass (a text encoded again) both stay: the
// second does not push out the first, so neither misses on every pass.
TEST(LongWordCache, TwoWordsOfOneSetSeenOncePerPassBothStay) {
    const std::vector<std::string> words = long_words_in_last_set(2, LongWordCache::MAX_WORD_BYTES, 1);
    LongWordCache cache;
    for (int pass = 0; pass < 3; ++pass) {
        for (size_t w = 0; w < words.size(); ++w) {
            std::vector<uint32_t> out;
            const uint64_t hash = LongWordCache::hash_of(words[w]);
            if (cache.lookup(words[w], hash, out)) {
                EXPECT_EQ(out, std::vector<uint32_t>{uint32_t(w)});
                continue;
            }
            EXPECT_EQ(pass, 0) << "word " << w << " missed again";
            const uint32_t id = uint32_t(w);
            cache.store(words[w], hash, &id, 1);
        }
    }
}

// Growing moves every slot to its set in the larger table, in the same way: each word answers
// as before, up to the largest size.
TEST(LongWordCache, EveryWordAnswersAsBeforeWhenTheTableGrows) {
    LongWordCache cache(WordCache::MAX_SCALE);
    std::vector<std::string> words;
    for (size_t w = 0; w < 3 * LongWordCache::SETS; ++w) {
        words.push_back(std::string(LongWordCache::MIN_WORD_BYTES + w % 40, 'L') + std::to_string(w));
        const std::vector<uint32_t> ids(1 + w % LongWordCache::MAX_IDS, uint32_t(w));
        cache.store(words.back(), LongWordCache::hash_of(words.back()), ids.data(), ids.size());
    }
    auto answers = [&] {
        std::vector<std::vector<uint32_t>> found;
        for (const std::string& word : words) {
            std::vector<uint32_t> out;
            cache.lookup(word, LongWordCache::hash_of(word), out);
            found.push_back(out);
        }
        return found;
    };
    for (const size_t factor : {LongWordCache::SETS / LongWordCache::FIRST_SETS, WordCache::MAX_SCALE}) {
        const size_t bytes = cache.memory_bytes();
        const std::vector<std::vector<uint32_t>> before = answers();
        cache.grow(factor);
        EXPECT_EQ(cache.memory_bytes(), factor * bytes);
        EXPECT_EQ(answers(), before);
    }
    cache.grow(4);  // already at the largest size
    EXPECT_EQ(cache.memory_bytes(), LongWordCache::SETS * WordCache::MAX_SCALE * LongWordCache::WAYS * LongWordCache::SLOT_BYTES);
}

TEST(LongWordCache, OnlyWordsOfItsLengthsWithFewIdsAreKept) {
    EXPECT_FALSE(LongWordCache::cacheable(std::string(WordCache::MAX_WORD_BYTES, 'x')));
    EXPECT_TRUE(LongWordCache::cacheable(std::string(WordCache::MAX_WORD_BYTES + 1, 'x')));
    EXPECT_TRUE(LongWordCache::cacheable(std::string(LongWordCache::MAX_WORD_BYTES, 'x')));
    EXPECT_FALSE(LongWordCache::cacheable(std::string(LongWordCache::MAX_WORD_BYTES + 1, 'x')));

    LongWordCache cache;
    const std::string word(40, 'w');
    const std::vector<uint32_t> many(LongWordCache::MAX_IDS + 1, 7);
    cache.store(word, LongWordCache::hash_of(word), many.data(), many.size());
    std::vector<uint32_t> out;
    EXPECT_FALSE(cache.lookup(word, LongWordCache::hash_of(word), out));
    EXPECT_EQ(cache.memory_bytes(), 0u) << "nothing stored, nothing allocated";
}

// The hash depends on the word's bytes alone, wherever the word lies, and reads none past
// either end: every long word at every place of buffers kept in storage of exactly their
// size (a read outside is a sanitizer error).
TEST(LongWordCache, HashReadsOnlyTheWordsBytes) {
    for (size_t size = LongWordCache::MIN_WORD_BYTES; size <= LongWordCache::MAX_WORD_BYTES + 3; ++size) {
        std::unique_ptr<char[]> buffer(new char[size]);
        for (size_t i = 0; i < size; ++i) buffer[i] = char('a' + i % 7);
        for (size_t start = 0; start < size; ++start) {
            for (size_t length = LongWordCache::MIN_WORD_BYTES; start + length <= size; ++length) {
                const std::string_view word(buffer.get() + start, length);
                ASSERT_EQ(LongWordCache::hash_of(word), LongWordCache::hash_of(std::string(word)));
            }
        }
    }
}

// Like the long repetitive texts above, but of long words (past the word cache's buckets and
// past the long-word table's longest word) whose cacheable ones fall into a few sets of the
// long-word table, so that its slots are evicted and swapped all the time; the small
// Unigram model gives many of them more ids than a slot holds, and a rare unknown
// character makes some words and texts fail.
TEST(CachedEncodingMatchesUncached, OnTextsOfRepeatedLongWords) {
    std::mt19937 random(77);
    const std::vector<std::string> pool = distinct_words(
        400,
        [&] {
            std::string word;
            const size_t length = WordCache::MAX_WORD_BYTES - 4 + random() % (LongWordCache::MAX_WORD_BYTES - 8);
            const bool some_a = random() % 4 == 0;  // words of few ids: long runs of one letter
            for (size_t i = 0; i < length; ++i) {
                word += random() % 2000 == 0 ? 'c' : some_a && random() % 8 ? 'a' : "ab"[random() % 2];
            }
            return word;
        },
        [&](const std::string& word) {  // few sets
            return LongWordCache::cacheable(word) ? LongWordCache::hash_of(word) % LongWordCache::SETS < 4
                                                  : random() % 10 == 0;
        });
    const char* const separators[] = {" ", "\t", "\n"};
    for (SingleThreadTokenizer& tokenizer : small_tokenizers()) {
        for (int round = 0; round < 200; ++round) {
            std::string text;
            const int words = int(random() % 80);
            for (int i = 0; i < words; ++i) {
                text += separators[random() % 3];
                text += pool[random() % (random() % 2 ? 12 : pool.size())];
            }
            ASSERT_EQ(encode(tokenizer, text, WordCacheUse::USE),
                      encode(tokenizer, text, WordCacheUse::BYPASS))
                << "round " << round;
        }
    }
}

}  // namespace
}  // namespace quillmere
