// Trie construction alone: for every definition file, and for a synthetic vocabulary of
// random byte strings (the adversarial shape: 256-way fan-out near the root, dense levels
// below), the nodes, slots, bytes held and build_trie time, next to the time to load the file.
//
//   trie_build_bench [DEFINITION.json ...] [--random COUNT] [--repeat N]
//
// With no definition files it takes every *.json in ../shared/fixtures/ beside the repository;
// --random 0 skips the synthetic vocabulary (default 1,000,000 texts of 1 to 8 bytes).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "build_trie.h"
#include "load_model.h"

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

size_t node_count(const DoubleArrayTrie& trie) {
    size_t nodes = 0;
    for (uint32_t s = 0; s < trie.slot_count(); ++s) nodes += trie.check_at(s) != FREE_SLOT;
    return nodes;
}

void report(const std::string& name, size_t tokens, const DoubleArrayTrie& trie, double build_s,
            double load_s) {
    const size_t nodes = node_count(trie);
    std::printf("%-22s %9zu %9zu %9zu %6.1f%% %12zu %10.2f", name.c_str(), tokens, nodes,
                trie.slot_count(), 100.0 * double(nodes) / double(trie.slot_count()),
                trie.memory_bytes(), build_s * 1e3);
    if (load_s >= 0) std::printf(" %10.2f", load_s * 1e3);
    std::printf("\n");
    std::fflush(stdout);
}

template <class F>
double median_seconds(int repeat, F&& run) {
    std::vector<double> samples;
    for (int r = 0; r < repeat; ++r) {
        const Clock::time_point start = Clock::now();
        run();
        samples.push_back(seconds_since(start));
    }
    return median(samples);
}

void bench_definition(const std::string& path, int repeat) {
    Result<TokenizerModel> loaded = load_model(path);
    if (!loaded.ok()) {
        std::printf("%-22s load_model failed: %s\n", path.c_str(), loaded.error().message.c_str());
        return;
    }
    const double load_s = median_seconds(repeat, [&] { (void)load_model(path); });
    const TokenizerModel& model = loaded.value();
    const double build_s = median_seconds(repeat, [&] { (void)build_trie(model); });
    report(std::filesystem::path(path).filename().string(), model.vocab.size(), build_trie(model), build_s,
           load_s);
}

void bench_random(size_t count, int repeat) {
    TokenizerModel model;
    model.model_type = ModelType::WordPiece;
    std::mt19937_64 rng(20261218);
    std::string text;
    for (uint32_t id = 0; model.vocab.size() < count; ++id) {
        text.resize(1 + rng() % 8);
        for (char& c : text) c = char(rng() & 0xFF);
        model.vocab.assign(text, id);
    }
    const double build_s = median_seconds(repeat, [&] { (void)build_trie(model); });
    report("random bytes, 1-8", model.vocab.size(), build_trie(model), build_s, -1);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> definitions;
    size_t random_count = 1000000;
    int repeat = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--random" && i + 1 < argc) {
            random_count = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--repeat" && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else {
            definitions.push_back(arg);
        }
    }
    if (definitions.empty()) {
        const auto fixtures = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() /
                              "shared" / "fixtures";
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(fixtures, error)) {
            if (entry.path().extension() == ".json") definitions.push_back(entry.path().string());
        }
        std::sort(definitions.begin(), definitions.end());
    }

    std::printf("%-22s %9s %9s %9s %7s %12s %10s %10s\n", "vocabulary", "tokens", "nodes", "slots",
                "filled", "array bytes", "build ms", "load ms");
    for (const std::string& path : definitions) bench_definition(path, repeat);
    if (random_count > 0) bench_random(random_count, std::min(repeat, 3));
    return 0;
}
