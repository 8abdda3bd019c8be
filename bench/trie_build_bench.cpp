// Trie construction alone: for every definition file, and for a synthetic vocabulary of
// random byte strings (the adversarial shape: 256-way fan-out near the root, dense levels
// below), the nodes, slots, bytes held and build_trie time, next to the time to load the file.
//
//   trie_build_bench [DEFINITION.json ...] [--random COUNT] [--repeat N]
//
// With no definition files it takes every *.json in ../shared/fixtures/ beside the repository.
// --random 0 skips the synthetic vocabulary (default 1,000,000 distinct texts of 1 to 8 random
// bytes). Times are in milliseconds: the first run in the process ("cold": memory that the
// allocator has to fetch from the system, as when one tokenizer is constructed) and the median
// of the --repeat runs after it (default 5; the synthetic vocabulary is built twice in all).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "build_trie.h"
#include "load_model.h"

using namespace quillmere;
using Clock = std::chrono::steady_clock;

namespace {

struct Timing {
    double cold_ms;
    double warm_ms;
};

template <class F>
Timing time_runs(int repeat, F&& run) {
    std::vector<double> samples;
    for (int r = 0; r <= repeat; ++r) {
        const Clock::time_point start = Clock::now();
        run();
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const double cold = samples.front();
    std::sort(samples.begin() + 1, samples.end());
    return {cold, samples[1 + (samples.size() - 1) / 2]};
}

size_t node_count(const DoubleArrayTrie& trie) {
    size_t nodes = 0;
    for (uint32_t s = 0; s < trie.slot_count(); ++s) nodes += trie.check_at(s) != FREE_SLOT;
    return nodes;
}

void report(const std::string& name, size_t tokens, const DoubleArrayTrie& trie, Timing build,
            std::optional<Timing> load) {
    const size_t nodes = node_count(trie);
    std::printf("%-20s %8zu %8zu %8zu %6.1f%% %11zu %9.2f %9.2f", name.c_str(), tokens, nodes,
                trie.slot_count(), 100.0 * double(nodes) / double(trie.slot_count()),
                trie.memory_bytes(), build.cold_ms, build.warm_ms);
    if (load) std::printf(" %9.2f %9.2f", load->cold_ms, load->warm_ms);
    std::printf("\n");
    std::fflush(stdout);
}

Timing time_builds(const TokenizerModel& model, int repeat, std::optional<DoubleArrayTrie>& trie) {
    return time_runs(repeat, [&] {
        trie.reset();
        trie.emplace(build_trie(model));
    });
}

void bench_definition(const std::string& path, int repeat) {
    std::optional<Result<TokenizerModel>> loaded;
    const Timing load = time_runs(repeat, [&] {
        loaded.reset();
        loaded.emplace(load_model(path));
    });
    if (!loaded->ok()) {
        std::printf("%-20s load_model failed: %s\n", path.c_str(), loaded->error().message.c_str());
        return;
    }
    const TokenizerModel& model = loaded->value();
    std::optional<DoubleArrayTrie> trie;
    const Timing build = time_builds(model, repeat, trie);
    report(std::filesystem::path(path).filename().string(), model.vocab.size(), *trie, build, load);
}

void bench_random(size_t count) {
    TokenizerModel model;
    model.model_type = ModelType::WordPiece;
    std::mt19937_64 rng(20261218);
    std::string text;
    for (uint32_t id = 0; model.vocab.size() < count; ++id) {
        text.resize(1 + rng() % 8);
        for (char& c : text) c = char(rng() & 0xFF);
        model.vocab.assign(text, id);
    }
    std::optional<DoubleArrayTrie> trie;
    const Timing build = time_builds(model, 1, trie);
    report("random bytes, 1-8", model.vocab.size(), *trie, build, std::nullopt);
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

    std::printf("%-20s %8s %8s %8s %7s %11s %9s %9s %9s %9s\n", "vocabulary", "tokens", "nodes",
                "slots", "filled", "array bytes", "build ms", "(warm)", "load ms", "(warm)");
    for (const std::string& path : definitions) bench_definition(path, repeat);
    if (random_count > 0) bench_random(random_count);
    return 0;
}
