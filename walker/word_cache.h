#pragma once
// A bounded cache of recent word results, kept by a tokenizer across encode calls.
//
// A word's ids depend only on its bytes and the (immutable) model, so a cached result is
// exactly what encoding the word again would give; ordinary text repeats its common words
// so often that most words are answered here. Only short words with few ids are kept;
// failures are never cached.
//
// The table is allocated on first use with FIRST_BUCKETS buckets and grows, moving every
// record, to BUCKETS and then to BUCKETS times a scale (1, 2 or 4, chosen when the tokenizer
// is built), each time the stores at its size show that the text has many more distinct
// words than it holds: a text pays only for the pages of a table it fills, and a new
// tokenizer's first calls do not wait for the system to map MiBs of them. (Two steps, not
// more: a table given back is not always given back to the system.)
// A word's hash picks one bucket
// of two cache lines, which holds as many records as fit, packed one after the other, the
// most recently found first: a record is only as long as its word (in 8-byte steps) and its
// ids, so a bucket keeps eight or so ordinary words where fixed-size entries would keep two.
// A hit moves its record to the front; a new record goes behind the records that still fit
// with it, the others dropping off the end. So a word seen once is the first to go, and
// one found again moves ahead of every word not found since: real text sees most of its
// distinct words once, and putting them in front would push out the words that recur
// (measured on mail and on multilingual text: never fewer hits, and up to a fifth more once
// the text's words outnumber the cache).
//
// Longer words (up to LongWordCache::MAX_WORD_BYTES) are kept in a table of their own, part
// of this cache, which grows with it: 2 MiB of buckets and 512 KiB of long-word slots per
// step of the scale.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <string_view>
#include <vector>

#include "error.h"
#include "hot_words.h"
#include "long_word_cache.h"
#include "zeroed_buffer.h"

namespace quillmere {

namespace word_cache_detail {

// For each word length up to 24, the masks that keep the word's bytes of the three key words.
struct KeyMasks {
    uint64_t masks[25][3];
};

constexpr KeyMasks make_key_masks() {
    KeyMasks m{};
    for (size_t n = 0; n <= 24; ++n) {
        for (size_t k = 0; k < 3; ++k) {
            const size_t kept = n <= 8 * k ? 0 : n - 8 * k >= 8 ? 8 : n - 8 * k;
            m.masks[n][k] = kept == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * kept)) - 1;
        }
    }
    return m;
}

inline constexpr KeyMasks KEY_MASKS = make_key_masks();

// The k bytes at p (1 <= k <= 8) as a little-endian number, read without touching a byte
// outside them: two overlapping 4-byte loads, or three single bytes.
inline uint64_t load_bytes(const char* p, size_t k) {
    if (k >= 4) {
        uint32_t low, high;
        std::memcpy(&low, p, 4);
        std::memcpy(&high, p + k - 4, 4);
        return uint64_t(low) | (uint64_t(high) << (8 * (k - 4)));
    }
    const uint64_t first = uint8_t(p[0]), middle = uint8_t(p[k / 2]), last = uint8_t(p[k - 1]);
    return first | (middle << (8 * (k / 2))) | (last << (8 * (k - 1)));
}

}  // namespace word_cache_detail

class WordCache {
public:
    static constexpr size_t MAX_WORD_BYTES = 24;
    static constexpr size_t MAX_IDS = 24;
    static constexpr size_t BUCKET_BYTES = 128;
    static constexpr size_t FIRST_BUCKETS = 1024;  // 128 KiB
    static constexpr size_t BUCKETS = 16384;       // 2 MiB, the size at scale 1
    static constexpr size_t MAX_SCALE = 4;
    // Stores into a table of one size, per bucket, after which it grows.
    static constexpr size_t STORES_PER_BUCKET_BEFORE_GROWING = 4;
    static_assert(MAX_WORD_BYTES == 24);

    // The key of a word short enough to be cached: its bytes zero-padded to 24.
    struct Key {
        uint64_t words[3];
        uint32_t length;
        uint32_t hash;
    };

    // A cache that may grow to `scale` times BUCKETS buckets; the scale is a power of two
    // up to MAX_SCALE.
    explicit WordCache(size_t scale = 1)
        : bucket_count_(FIRST_BUCKETS), largest_bucket_count_(BUCKETS * scale), long_words_(scale), hot_words_(scale) {
        if (scale == 0 || scale > MAX_SCALE || (scale & (scale - 1)) != 0) {
            internal_failure("WordCache: the scale is not a power of two up to MAX_SCALE");
        }
    }

    static bool cacheable(std::string_view word) {
        return !word.empty() && word.size() <= MAX_WORD_BYTES;
    }

    static Key key_of(std::string_view word) {
        uint64_t words[3] = {0, 0, 0};
        std::memcpy(words, word.data(), word.size());
        return key_from(words[0], words[1], words[2], word.size());
    }

    // The same key, for a word that ends at or before `readable_end`, read with a few
    // fixed-size loads and no call to a copy routine: the 24 bytes from the word's start
    // when they are readable (the bytes past the word are masked off), else each key word
    // from the word's own bytes alone.
    static Key key_of(std::string_view word, const char* readable_end) {
        if constexpr (std::endian::native == std::endian::little) {
            const char* const p = word.data();
            const size_t n = word.size();
            uint64_t w[3];
            if (size_t(readable_end - p) >= MAX_WORD_BYTES) {
                std::memcpy(w, p, MAX_WORD_BYTES);
                const uint64_t* mask = word_cache_detail::KEY_MASKS.masks[n];
                for (size_t k = 0; k < 3; ++k) w[k] &= mask[k];
            } else {
                for (size_t k = 0; k < 3; ++k) {
                    w[k] = n > 8 * k ? word_cache_detail::load_bytes(p + 8 * k, std::min<size_t>(n - 8 * k, 8)) : 0;
                }
            }
            return key_from(w[0], w[1], w[2], n);
        }
        return key_of(word);
    }

    // Copies the word's ids to `out` and returns their count, or returns 0 on a miss. `out`
    // has room for MAX_IDS ids: the copy is always that long (the slots past the count hold
    // whatever follows the record), so that it takes no loop.
    size_t lookup(const Key& key, uint32_t* out) {
        if (!buckets_) return 0;
        unsigned char* const bucket = bucket_of(key);
        for (size_t at = 0; at < BUCKET_BYTES && bucket[at] != 0;) {
            const Record record(bucket + at);
            if (record.holds(key)) {
                const size_t count = record.id_count();
                std::memcpy(out, record.ids(), sizeof(uint32_t) * MAX_IDS);
                if (at != 0) {
                    // To the front: the records before it move back by its size.
                    const size_t size = record.size();
                    unsigned char moved[BUCKET_BYTES];
                    std::memcpy(moved, bucket + at, size);
                    std::memmove(bucket + size, bucket, at);
                    std::memcpy(bucket, moved, size);
                }
                return count;
            }
            at += record.size();
        }
        return 0;
    }

    // Appends the cached ids of the word and returns true, or returns false on a miss.
    bool lookup(const Key& key, std::vector<uint32_t>& ids) {
        uint32_t found[MAX_IDS];
        const size_t count = lookup(key, found);
        ids.insert(ids.end(), found, found + count);
        return count != 0;
    }

    // Remembers the word's ids behind the records of its bucket that still fit with it,
    // dropping the others; results with more than MAX_IDS ids are not kept. Only for a word
    // that lookup has just missed: a bucket holds each word at most once.
    void store(const Key& key, const uint32_t* ids, size_t count) {
        if (count == 0 || count > MAX_IDS) return;
        if (!buckets_) buckets_ = allocate(bucket_count_);
        if (bucket_count_ < largest_bucket_count_ &&
            ++stores_ > STORES_PER_BUCKET_BEFORE_GROWING * bucket_count_) {
            grow();
        }
        unsigned char* const bucket = bucket_of(key);
        const size_t size = Record::size_of(key.length, count);
        size_t kept = 0;  // bytes of the leading records that still fit with the new one
        while (kept < BUCKET_BYTES && bucket[kept] != 0) {
            const size_t next = kept + Record(bucket + kept).size();
            if (next + size > BUCKET_BYTES) break;
            kept = next;
        }
        Record::write(bucket + kept, key, ids, count);
        if (kept + size < BUCKET_BYTES) bucket[kept + size] = 0;
    }

    // Asks the processor to bring the word's bucket (two cache lines) closer.
    void prefetch(const Key& key) const {
        if (!buckets_) return;
        const unsigned char* bucket = bucket_of(key);
        __builtin_prefetch(bucket);
        __builtin_prefetch(bucket + 64);
    }

    // The table of the longer words, allocated on its first store.
    LongWordCache& long_words() { return long_words_; }
    const LongWordCache& long_words() const { return long_words_; }

    // The first level, for the words of up to HotWords::MAX_WORD_BYTES found again.
    HotWords& hot_words() { return hot_words_; }
    const HotWords& hot_words() const { return hot_words_; }

    size_t memory_bytes() const {
        return (buckets_ ? (bucket_count_ + 1) * sizeof(Bucket) : 0) + long_words_.memory_bytes() +
               hot_words_.memory_bytes();
    }

private:
    struct alignas(64) Bucket {
        unsigned char bytes[BUCKET_BYTES];  // records, then a 0 byte if room is left
    };
    static_assert(sizeof(Bucket) == BUCKET_BYTES);

    // A record in a bucket: the word's length (1 to 24; 0 ends the records), its id count,
    // the key words that hold its bytes (zero-padded, as in Key), then the ids. Records are
    // unaligned, so every field wider than a byte is read and written with memcpy.
    class Record {
    public:
        explicit Record(const unsigned char* at) : at_(at) {}

        static size_t key_words(size_t length) { return (length + 7) / 8; }
        static size_t size_of(size_t length, size_t count) {
            return 2 + 8 * key_words(length) + sizeof(uint32_t) * count;
        }
        static void write(unsigned char* at, const Key& key, const uint32_t* ids, size_t count) {
            at[0] = uint8_t(key.length);
            at[1] = uint8_t(count);
            const size_t words = key_words(key.length);
            std::memcpy(at + 2, key.words, 8 * words);
            std::memcpy(at + 2 + 8 * words, ids, sizeof(uint32_t) * count);
        }

        // The hash of the word held, as key_from gives it.
        uint32_t hash() const {
            uint64_t words[3] = {0, 0, 0};
            std::memcpy(words, at_ + 2, 8 * key_words(length()));
            return key_from(words[0], words[1], words[2], length()).hash;
        }

        size_t length() const { return at_[0]; }
        size_t id_count() const { return at_[1]; }
        size_t size() const { return size_of(length(), id_count()); }
        const unsigned char* ids() const { return at_ + 2 + 8 * key_words(length()); }

        bool holds(const Key& key) const {
            if (length() != key.length) return false;
            for (size_t k = 0, words = key_words(key.length); k < words; ++k) {
                uint64_t word;
                std::memcpy(&word, at_ + 2 + 8 * k, sizeof word);
                if (word != key.words[k]) return false;
            }
            return true;
        }

    private:
        const unsigned char* at_;
    };
    static_assert(2 + 8 * 3 + sizeof(uint32_t) * MAX_IDS <= BUCKET_BYTES);

    // The key of the word whose bytes, zero-padded, are the three words; computed from
    // values in registers and stored once.
    static Key key_from(uint64_t w0, uint64_t w1, uint64_t w2, size_t length) {
        uint64_t h = (w0 * 0x9E3779B97F4A7C15ull) ^ (w1 * 0xC2B2AE3D27D4EB4Full) ^
                     (w2 * 0x165667B19E3779F9ull) ^ length;
        h ^= h >> 31;
        h *= 0xD6E8FEB86659FD93ull;
        h ^= h >> 32;
        return Key{{w0, w1, w2}, uint32_t(length), uint32_t(h)};
    }

    // A table of `count` buckets and one more, never used, so that the fixed-size copy of
    // the ids of a record at the end of the last bucket stays inside the table.
    static ZeroedBuffer<Bucket> allocate(size_t count) { return ZeroedBuffer<Bucket>(count + 1); }

    unsigned char* bucket_of(const Key& key) const { return buckets_[key.hash & (bucket_count_ - 1)].bytes; }

    // The bucket count that a table of `count` buckets grows to.
    static size_t grown_bucket_count(size_t count, size_t largest) {
        return count < BUCKETS ? std::min(BUCKETS, largest) : largest;
    }

    // Moves every record, in its bucket's order, to the bucket its hash picks in the grown
    // table. A bucket there only takes records of one bucket here (the bucket counts are
    // powers of two), so they fit, and the zeroed bytes after them end the records.
    void grow() {
        const size_t grown_count = grown_bucket_count(bucket_count_, largest_bucket_count_);
        ZeroedBuffer<Bucket> grown = allocate(grown_count);
        for (size_t b = 0; b < bucket_count_; ++b) {
            const unsigned char* const bucket = buckets_[b].bytes;
            for (size_t at = 0; at < BUCKET_BYTES && bucket[at] != 0;) {
                const Record record(bucket + at);
                unsigned char* const target = grown[record.hash() & (grown_count - 1)].bytes;
                size_t end = 0;
                while (end < BUCKET_BYTES && target[end] != 0) end += Record(target + end).size();
                std::memcpy(target + end, bucket + at, record.size());
                at += record.size();
            }
        }
        long_words_.grow(grown_count / bucket_count_);
        buckets_ = std::move(grown);
        bucket_count_ = grown_count;
        stores_ = 0;
    }

    size_t bucket_count_;
    size_t largest_bucket_count_;
    size_t stores_ = 0;  // into the table of the present size
    ZeroedBuffer<Bucket> buckets_;
    LongWordCache long_words_;
    HotWords hot_words_;
};

}  // namespace quillmere
