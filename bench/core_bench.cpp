// The core alone, without the interpreter: construction and the runtime tokenizer's encode,
// per line, on the whole corpus, and on two texts made of the corpus's words, so that
// Python-side costs can be told apart and the word encoders timed on words the word cache
// does not answer.
//
//   core_bench DEFINITION.json [CORPUS.txt] [REPETITIONS]
//
// Prints milliseconds of loading and of building the runtime tokenizer (median), the bytes
// its tables hold, and the encode throughput in MB of UTF-8 per second (best of the
// repetitions) with the word cache bypassed and used. The two made texts:
//   distinct words: every distinct whitespace-separated word of the corpus once, in
//     first-seen order, joined by spaces (words that do not encode left out), so every word
//     is new to the encoder;
//   500 words repeated: the first 500 of those words, repeated to the same length.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "load_model.h"
#include "runtime_tokenizer.h"
#include "single_thread_tokenizer.h"
#include "whitespace.h"

using namespace quillmere;
using Clock = std::chrono::steady_clock;
using WordCacheUse = RuntimeTokenizer::WordCacheUse;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

// The distinct words of `text` that encode without error, in first-seen order.
std::vector<std::string_view> distinct_words(std::string_view text, SingleThreadTokenizer& tokenizer) {
    std::unordered_set<std::string_view> seen;
    std::vector<std::string_view> words;
    WhitespaceSplitter splitter(text);
    std::string_view word;
    std::vector<uint32_t> ids;
    while (splitter.next(word)) {
        if (!seen.insert(word).second) continue;
        ids.clear();
        if (!tokenizer.encode(word, ids, WordCacheUse::BYPASS)) words.push_back(word);
    }
    return words;
}

std::string joined(const std::vector<std::string_view>& words, size_t count, size_t min_bytes) {
    std::string text;
    count = std::min(count, words.size());
    if (count == 0) return text;
    for (size_t i = 0; text.size() < min_bytes || i < count; ++i) {
        if (!text.empty()) text += ' ';
        text += words[i % count];
    }
    return text;
}

// Best time of one call on the whole text, in MB/s.
double whole_text_rate(SingleThreadTokenizer& tokenizer, std::string_view text, WordCacheUse cache_use,
                       int reps) {
    double best = 1e300;
    for (int r = 0; r < reps; ++r) {
        const auto start = Clock::now();
        std::vector<uint32_t> ids;
        tokenizer.encode(text, ids, cache_use);
        best = std::min(best, seconds_since(start));
    }
    return text.size() / 1e6 / best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DEFINITION.json [CORPUS.txt] [REPETITIONS]\n", argv[0]);
        return 2;
    }
    const int reps = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;

    std::vector<double> load_s, build_s;
    std::optional<SingleThreadTokenizer> tokenizer;
    for (int r = 0; r < reps; ++r) {
        auto start = Clock::now();
        Result<TokenizerModel> loaded = load_model(argv[1]);
        load_s.push_back(seconds_since(start));
        if (!loaded.ok()) {
            std::fprintf(stderr, "load failed: %s (%s)\n", loaded.error().message.c_str(),
                         loaded.error().cause.c_str());
            return 1;
        }
        tokenizer.reset();
        start = Clock::now();
        tokenizer.emplace(build_runtime_tokenizer(std::move(loaded.value())));
        build_s.push_back(seconds_since(start));
    }
    const EncodeTables& tables = tokenizer->tables();
    std::printf("load_model %.2f ms, build_runtime_tokenizer %.2f ms\n", median(load_s) * 1e3,
                median(build_s) * 1e3);
    std::printf("bytes held: trie %zu, merge ranks %zu, all tables %zu\n",
                tables.trie ? tables.trie->memory_bytes() : 0, tables.merge_ranks.memory_bytes(),
                tokenizer->memory_bytes());
    if (argc < 3) return 0;

    const std::string corpus = read_file(argv[2]);
    const std::vector<std::string_view> lines = lines_of(corpus);
    std::vector<std::string_view> ok;
    std::string whole;
    std::vector<uint32_t> ids;
    size_t failed = 0, line_bytes = 0;
    for (std::string_view line : lines) {
        ids.clear();
        if (tokenizer->encode(line, ids, WordCacheUse::BYPASS)) {
            ++failed;
            continue;
        }
        ok.push_back(line);
        line_bytes += line.size();
        if (!whole.empty()) whole += '\n';
        whole += line;
    }

    for (const WordCacheUse cache_use : {WordCacheUse::BYPASS, WordCacheUse::USE}) {
        double best_lines = 1e300;
        for (int r = 0; r < reps; ++r) {
            const auto start = Clock::now();
            for (std::string_view line : ok) {
                std::vector<uint32_t> line_ids;  // a new vector per call, as the module does
                tokenizer->encode(line, line_ids, cache_use);
            }
            best_lines = std::min(best_lines, seconds_since(start));
        }
        std::printf("encode %s: %zu of %zu lines failed; per line %.1f MB/s, whole %.1f MB/s\n",
                    cache_use == WordCacheUse::USE ? "with the word cache" : "without cache",
                    failed, lines.size(), line_bytes / 1e6 / best_lines,
                    whole_text_rate(*tokenizer, whole, cache_use, reps));
    }

    const std::vector<std::string_view> words = distinct_words(corpus, *tokenizer);
    const std::string distinct = joined(words, words.size(), 0);
    const std::string repeated = joined(words, 500, distinct.size());
    std::printf("distinct words: %zu words, %.2f MB; without cache %.1f MB/s\n", words.size(),
                distinct.size() / 1e6, whole_text_rate(*tokenizer, distinct, WordCacheUse::BYPASS, reps));
    std::printf("500 words repeated: %.2f MB; without cache %.1f MB/s, with the word cache %.1f MB/s\n",
                repeated.size() / 1e6,
                whole_text_rate(*tokenizer, repeated, WordCacheUse::BYPASS, reps),
                whole_text_rate(*tokenizer, repeated, WordCacheUse::USE, reps));
    return 0;
}
