#pragma once
// Straightforward renderings of the three word encoders' rules, for comparison with the
// encoders themselves: greedy longest match (WordPiece), best total over byte positions
// (Unigram), and lowest-rank merging with the merge queue's own tie discipline (BPE).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "build_trie.h"
#include "fuzz_checks.h"
#include "runtime_tokenizer.h"
#include "tokenizer_model.h"

namespace fuzz {

// Words longer than this are compared with their own encode alone, not with the rendering.
constexpr size_t RENDERED_WORD_LIMIT = 256;

using Outcome = std::pair<std::vector<uint32_t>, std::optional<std::string>>;

// What the renderings need of a model (its merge rules as texts; the model's other parts
// kept in a copy), and the runtime tokenizer built from it as the module builds it.
struct Reference {
    explicit Reference(TokenizerModel built)
        : model(copy_without_merges(built)),
          rank_of(ranks_of(built)),
          tokenizer(build_runtime_tokenizer(std::move(built))) {
        vocab_ids = ids_of(model);
        unk = unknown_id(model);
        prefix = model.continuing_subword_prefix.value_or("##");
        for (const VocabMap::Entry& entry : model.vocab.entries()) {
            longest_entry = std::max<size_t>(longest_entry, entry.length);
        }
        for (const ScoreEntry& entry : model.scores) last_score[entry.token] = entry.score;
    }

    // The runtime tokenizer keeps no merge rule, so the copy has none: their texts live in
    // the arena of the model that the tokenizer was built from.
    static TokenizerModel copy_without_merges(const TokenizerModel& model) {
        TokenizerModel copy;
        copy.scores = model.scores;
        copy.continuing_subword_prefix = model.continuing_subword_prefix;
        copy.vocab = model.vocab;
        copy.model_type = model.model_type;
        return copy;
    }

    static std::map<std::pair<std::string, std::string>, uint32_t> ranks_of(const TokenizerModel& model) {
        std::map<std::pair<std::string, std::string>, uint32_t> ranks;
        for (const MergeRule& rule : model.merges) {
            ranks[{std::string(rule.first), std::string(rule.second)}] = rule.rank;
        }
        return ranks;
    }

    TokenizerModel model;
    std::map<std::pair<std::string, std::string>, uint32_t> rank_of;
    // Encoding reuses the tokenizer's working memory, the word cache among it, across calls.
    mutable SingleThreadTokenizer tokenizer;
    std::unordered_set<uint32_t> vocab_ids;
    std::optional<uint32_t> unk;
    std::string prefix;
    size_t longest_entry = 0;
    std::unordered_map<std::string, float> last_score;

    std::optional<uint32_t> find(std::string_view text) const { return model.vocab.find(text); }

    // The tokenizer's trie; for BPE, which keeps none, one built from the model the same way.
    DoubleArrayTrie trie() const {
        if (const std::optional<DoubleArrayTrie>& kept = tokenizer.tables().trie) return *kept;
        return build_trie(model);
    }

    Outcome wordpiece(std::string_view word) const {
        std::vector<uint32_t> ids;
        for (size_t start = 0; start < word.size();) {
            // No piece is longer than the longest vocabulary entry.
            size_t end = std::min(word.size(), start + longest_entry);
            std::optional<uint32_t> id;
            for (; end > start; --end) {
                const std::string piece(word.substr(start, end - start));
                if ((id = find(start > 0 ? prefix + piece : piece))) break;
            }
            if (!id) {
                if (unk) return {{*unk}, std::nullopt};
                return {{}, "word `" + std::string(word) +
                                "` contains out-of-vocabulary subwords and no UNK token is specified"};
            }
            ids.push_back(*id);
            start = end;
        }
        return {ids, std::nullopt};
    }

    Outcome unigram(std::string_view word) const {
        const size_t n = word.size();
        const float none = -std::numeric_limits<float>::infinity();
        std::vector<float> best(n + 1, none);
        std::vector<std::pair<size_t, uint32_t>> back(n + 1);
        best[0] = 0.0f;
        auto offer = [&](size_t i, size_t e, float score, uint32_t id) {
            const float total = best[i] + score;
            if (total > best[e]) best[e] = total, back[e] = {i, id};
        };
        for (size_t i = 0; i < n; ++i) {
            if (best[i] == none) continue;
            bool matched = false;
            for (size_t length = 1; length <= n - i && length <= longest_entry; ++length) {
                const std::string piece(word.substr(i, length));
                if (auto id = find(piece)) {
                    matched = true;
                    auto scored = last_score.find(piece);
                    offer(i, i + length, scored != last_score.end() ? scored->second : -10.0f, *id);
                }
            }
            if (!matched && unk) offer(i, i + 1, -10.0f, *unk);
        }
        if (best[n] == none) {
            if (unk) return {{*unk}, std::nullopt};
            return {{}, "unigram tokenization failed for `" + std::string(word) + "`"};
        }
        std::vector<uint32_t> ids;
        for (size_t p = n; p > 0; p = back[p].first) ids.insert(ids.begin(), back[p].second);
        return {ids, std::nullopt};
    }

    // The merge queue: a binary heap of (key, rank) with its own tie discipline.
    struct Queue {
        std::vector<std::pair<size_t, uint32_t>> heap;
        std::map<size_t, size_t> slot_of;

        void place(size_t s, std::pair<size_t, uint32_t> entry) {
            heap[s] = entry;
            slot_of[entry.first] = s;
        }
        size_t sift_up(size_t s) {
            const auto entry = heap[s];
            while (s > 0 && entry.second < heap[(s - 1) / 2].second) {
                place(s, heap[(s - 1) / 2]);
                s = (s - 1) / 2;
            }
            place(s, entry);
            return s;
        }
        void sift_down(size_t s) {
            if (heap.size() < 2) return;
            for (;;) {
                const size_t l = 2 * s + 1, r = 2 * s + 2;
                if (l >= heap.size()) return;
                size_t best = heap[l].second < heap[s].second ? l : s;
                if (r < heap.size() && heap[r].second < std::min(heap[s].second, heap[l].second)) best = r;
                if (best == s) return;
                const auto moved = heap[s];
                place(s, heap[best]);
                place(best, moved);
                s = best;
            }
        }
        void push(size_t key, uint32_t rank) {
            auto present = slot_of.find(key);
            if (present != slot_of.end()) {
                heap[present->second].second = rank;
                sift_down(sift_up(present->second));
                return;
            }
            heap.push_back({key, rank});
            sift_up(heap.size() - 1);
        }
        std::optional<size_t> pop() {
            if (heap.empty()) return std::nullopt;
            const auto top = heap[0];
            const size_t before = heap.size();
            slot_of.erase(top.first);
            const auto last = heap.back();
            heap.pop_back();
            if (!heap.empty()) place(0, last);
            if (before >= 2) sift_down(0);
            return top.first;
        }
    };

    Outcome bpe(std::string_view word) const {
        std::vector<std::string> symbols;
        for (size_t pos = 0, length; pos < word.size(); pos += length) {
            decode_at(word, pos, length);
            symbols.emplace_back(word.substr(pos, length));
        }
        const size_t n = symbols.size();
        if (n == 1) {
            if (auto id = find(symbols[0])) return {{*id}, std::nullopt};
            return {{}, "unknown token: " + symbols[0]};
        }
        auto rank = [&](size_t i, size_t j) -> std::optional<uint32_t> {
            auto found = rank_of.find({symbols[i], symbols[j]});
            if (found == rank_of.end()) return std::nullopt;
            return found->second;
        };
        std::vector<uint8_t> alive(n, 1);
        std::vector<size_t> next(n), prev(n);
        for (size_t i = 0; i < n; ++i) next[i] = i + 1, prev[i] = i - 1;
        Queue queue;
        for (size_t i = 0; i + 1 < n; ++i) {
            if (auto r = rank(i, i + 1)) queue.push(i, *r);
        }
        while (auto popped = queue.pop()) {
            const size_t i = *popped;
            if (!alive[i]) continue;
            const size_t j = next[i];
            if (j == n || !alive[j] || !rank(i, j)) continue;
            symbols[i] += symbols[j];
            alive[j] = 0;
            next[i] = next[j];
            if (next[i] < n) prev[next[i]] = i;
            if (i != 0) {
                const size_t p = prev[i];
                if (p < n && alive[p]) {
                    if (auto r = rank(p, i)) queue.push(p, *r);
                }
            }
            const size_t k = next[i];
            if (k < n && alive[k]) {
                if (auto r = rank(i, k)) queue.push(i, *r);
            }
        }
        std::vector<uint32_t> ids;
        for (size_t s = 0; s < n; ++s) {
            if (!alive[s]) continue;
            auto id = find(symbols[s]);
            if (!id) return {{}, "merged token not in vocab: " + symbols[s]};
            ids.push_back(*id);
        }
        return {ids, std::nullopt};
    }

    Outcome rendered(std::string_view word) const {
        switch (model.model_type) {
            case ModelType::WordPiece: return wordpiece(word);
            case ModelType::Unigram: return unigram(word);
            case ModelType::BPE: return bpe(word);
        }
        return {};
    }

    // The encode driver's outcome, which must be the same with the word cache as without it.
    // The cache lives as long as the reference, as a tokenizer's does across its calls.
    Outcome encode(std::string_view text) const {
        using WordCacheUse = RuntimeTokenizer::WordCacheUse;
        Outcome plain, cached;
        if (std::optional<Error> error =
                checked_encode(tokenizer, model, vocab_ids, text, plain.first, WordCacheUse::BYPASS)) {
            plain = {{}, error->message};
        }
        if (std::optional<Error> error =
                checked_encode(tokenizer, model, vocab_ids, text, cached.first, WordCacheUse::USE)) {
            cached = {{}, error->message};
        }
        require(plain == cached, "the word cache changed a result", text);
        return plain;
    }

    // The text's result must be its words' results joined, up to the first failing word.
    void check_text(std::string_view text) const {
        Outcome expected;
        for (std::string_view word : words_of(text)) {
            const Outcome one = word.size() <= RENDERED_WORD_LIMIT ? rendered(word) : encode(word);
            if (one.second) {
                expected = {{}, one.second};
                break;
            }
            expected.first.insert(expected.first.end(), one.first.begin(), one.first.end());
        }
        const Outcome actual = encode(text);
        if (actual != expected) {
            std::string detail = "text: " + std::string(text) + "\n  got: ";
            for (uint32_t id : actual.first) detail += std::to_string(id) + " ";
            detail += actual.second.value_or("") + "\n  expected: ";
            for (uint32_t id : expected.first) detail += std::to_string(id) + " ";
            detail += expected.second.value_or("");
            fail("encode differs from its words' rendering", detail);
        }
    }
};

}  // namespace fuzz
