// The bulk encoder without the interpreter, next to core_bench's per-line figure on the same
// text: the lines of a corpus that encode, encoded one call per line (core_bench's per-line
// loop, with the word cache) and as one buffer by the bulk encoder on one thread, the two
// timed in turns so that both see the same machine; then the bulk encoder on 1, 2, 4, ... and
// every hardware thread, as MB/s and MB/s per thread.
//
//   bulk_bench DEFINITION.json CORPUS.txt [REPETITIONS] [COPIES] [MAX_THREADS]
//
// COPIES (default 1) repeats the lines that many times in the buffer; MAX_THREADS (default:
// every hardware thread) bounds the thread counts, 1 times only the turns (as under callgrind). Figures are the best of
// the repetitions, in MB of UTF-8 (the lines' bytes, newlines not counted) per second.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bulk_encode.h"
#include "load_model.h"
#include "runtime_tokenizer.h"
#include "single_thread_tokenizer.h"

using namespace quillmere;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

double bulk_seconds(const RuntimeTokenizer& tokenizer, std::string_view buffer, const std::vector<EncodeScratch*>& scratches) {
    const auto start = Clock::now();
    const bulk::BulkResult result = bulk::encode_lines(tokenizer, bulk::plan_lines(buffer, scratches.size()), scratches);
    const double took = seconds_since(start);
    if (result.abort != bulk::Abort::NONE || !result.failures.empty() || result.utf8_stop) {
        std::fprintf(stderr, "bulk_bench: the bulk call did not encode every line\n");
        std::exit(1);
    }
    return took;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DEFINITION.json CORPUS.txt [REPETITIONS] [COPIES] [MAX_THREADS]\n", argv[0]);
        return 2;
    }
    const int reps = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    const int copies = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
    Result<TokenizerModel> loaded = load_model(argv[1]);
    if (!loaded.ok()) {
        std::fprintf(stderr, "bulk_bench: %s\n", loaded.error().message.c_str());
        return 1;
    }
    SingleThreadTokenizer tokenizer(build_runtime_tokenizer(std::move(loaded.value())));

    // The lines that encode, as core_bench keeps them, and as one buffer.
    const std::string corpus = read_file(argv[2]);
    std::vector<std::string_view> lines;
    std::string buffer;
    size_t line_bytes = 0;
    std::vector<uint32_t> ids;
    for (size_t pos = 0; pos < corpus.size();) {
        size_t end = corpus.find('\n', pos);
        if (end == std::string::npos) end = corpus.size();
        const std::string_view line(corpus.data() + pos, end - pos);
        pos = end + 1;
        ids.clear();
        if (tokenizer.encode(line, ids)) continue;
        lines.push_back(line);
        line_bytes += line.size();
        buffer.append(line).push_back('\n');
    }
    std::string repeated;
    for (int c = 0; c < copies; ++c) repeated += buffer;
    const double megabytes = double(line_bytes) * copies / 1e6;

    const size_t hardware = argc > 5 && std::atoi(argv[5]) > 0 ? size_t(std::atoi(argv[5]))
                                                                : std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<EncodeScratch>> owned;
    std::vector<EncodeScratch*> scratches;
    while (owned.size() < hardware) {
        owned.push_back(std::make_unique<EncodeScratch>(tokenizer.tokenizer().new_scratch()));
        scratches.push_back(owned.back().get());
    }

    // 1. Per line and bulk on one thread, in turns; the scratches stay warm as a tokenizer's do.
    double best_lines = 1e300, best_bulk = 1e300;
    const std::vector<EncodeScratch*> one(scratches.begin(), scratches.begin() + 1);
    for (int r = 0; r < reps; ++r) {
        const auto start = Clock::now();
        for (int c = 0; c < copies; ++c) {
            for (std::string_view line : lines) {
                std::vector<uint32_t> line_ids;  // a new vector per call, as the module does
                tokenizer.encode(line, line_ids);
            }
        }
        best_lines = std::min(best_lines, seconds_since(start));
        best_bulk = std::min(best_bulk, bulk_seconds(tokenizer.tokenizer(), repeated, one));
    }
    std::printf("%zu lines x %d, %.1f MB: per line %.1f MB/s, bulk on 1 thread %.1f MB/s (%.2fx per line)\n",
                lines.size(), copies, megabytes, megabytes / best_lines, megabytes / best_bulk, best_lines / best_bulk);

    // 2. The bulk encoder on more threads.
    if (hardware == 1) return 0;
    std::vector<size_t> counts;
    for (size_t n = 1; n < hardware; n *= 2) counts.push_back(n);
    counts.push_back(hardware);
    for (size_t n : counts) {
        const std::vector<EncodeScratch*> team(scratches.begin(), scratches.begin() + long(n));
        double best = 1e300;
        for (int r = 0; r < reps; ++r) best = std::min(best, bulk_seconds(tokenizer.tokenizer(), repeated, team));
        std::printf("bulk on %zu threads: %.1f MB/s, %.1f MB/s per thread, %.2fx one thread\n", n, megabytes / best,
                    megabytes / best / double(n), best_bulk / best);
    }
    return 0;
}
