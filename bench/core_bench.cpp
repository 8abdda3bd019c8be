// The core alone, without the interpreter: the stages of construction and the encode driver,
// per line and on the whole corpus, so that Python-side costs can be told apart.
//
//   core_bench DEFINITION.json [CORPUS.txt] [REPETITIONS]
//
// Prints milliseconds per construction stage (median), the bytes each structure holds, and
// the encode throughput in MB of UTF-8 per second (best of the repetitions), without and
// with the word cache that the module keeps per tokenizer.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "build_trie.h"
#include "encode_text.h"
#include "load_model.h"
#include "merge_ranks.h"
#include "word_cache.h"

using namespace quillmere;
using Clock = std::chrono::steady_clock;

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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DEFINITION.json [CORPUS.txt] [REPETITIONS]\n", argv[0]);
        return 2;
    }
    const int reps = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;

    std::vector<double> load_s, trie_s, ranks_s;
    std::unique_ptr<TokenizerModel> model;
    std::optional<DoubleArrayTrie> trie;
    std::optional<MergeRanks> ranks;
    for (int r = 0; r < reps; ++r) {
        auto start = Clock::now();
        Result<TokenizerModel> loaded = load_model(argv[1]);
        load_s.push_back(seconds_since(start));
        if (!loaded.ok()) {
            std::fprintf(stderr, "load failed: %s (%s)\n", loaded.error().message.c_str(),
                         loaded.error().cause.c_str());
            return 1;
        }
        model = std::make_unique<TokenizerModel>(std::move(loaded.value()));
        start = Clock::now();
        trie.reset();
        trie.emplace(build_trie(*model));
        trie_s.push_back(seconds_since(start));
        start = Clock::now();
        ranks.reset();
        ranks.emplace(build_merge_ranks(*model));
        ranks_s.push_back(seconds_since(start));
    }
    std::printf("load_model %.2f ms, build_trie %.2f ms, build_merge_ranks %.2f ms\n",
                median(load_s) * 1e3, median(trie_s) * 1e3, median(ranks_s) * 1e3);
    std::printf("bytes held: vocab %zu, trie %zu, merge ranks %zu, merges %zu rules\n",
                model->vocab.memory_bytes(), trie->memory_bytes(), ranks->memory_bytes(),
                model->merges.size());
    if (argc < 3) return 0;

    const std::string corpus = read_file(argv[2]);
    std::vector<std::string_view> lines;
    for (size_t pos = 0; pos < corpus.size();) {
        size_t end = corpus.find('\n', pos);
        if (end == std::string::npos) end = corpus.size();
        lines.emplace_back(corpus.data() + pos, end - pos);
        pos = end + 1;
    }
    std::vector<std::string_view> ok;
    std::string joined;
    std::vector<uint32_t> ids;
    size_t failed = 0, line_bytes = 0;
    for (std::string_view line : lines) {
        ids.clear();
        if (encode_text(*trie, *model, *ranks, line, ids)) {
            ++failed;
            continue;
        }
        ok.push_back(line);
        line_bytes += line.size();
        if (!joined.empty()) joined += '\n';
        joined += line;
    }

    for (const bool cached : {false, true}) {
        WordCache cache;
        WordCache* use = cached ? &cache : nullptr;
        double best_lines = 1e300, best_whole = 1e300;
        for (int r = 0; r < reps; ++r) {
            auto start = Clock::now();
            for (std::string_view line : ok) {
                std::vector<uint32_t> line_ids;  // a new vector per call, as the module does
                encode_text(*trie, *model, *ranks, line, line_ids, use);
            }
            best_lines = std::min(best_lines, seconds_since(start));
            start = Clock::now();
            std::vector<uint32_t> all;
            encode_text(*trie, *model, *ranks, joined, all, use);
            best_whole = std::min(best_whole, seconds_since(start));
        }
        std::printf("encode %s: %zu of %zu lines failed; per line %.1f MB/s, whole %.1f MB/s\n",
                    cached ? "with the word cache" : "without cache", failed, lines.size(),
                    line_bytes / 1e6 / best_lines, joined.size() / 1e6 / best_whole);
    }
    return 0;
}
