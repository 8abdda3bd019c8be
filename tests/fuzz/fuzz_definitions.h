#pragma once
// Small built-in definitions of every model type for the fuzz targets that encode: equal-rank
// merge ties, multi-byte characters, infinite scores, unknown tokens present and absent,
// default, empty and multi-byte continuing-subword prefixes.

namespace fuzz {

inline constexpr const char* DEFINITIONS[] = {
    // WordPiece: both unknown tokens, the default prefix, multi-byte pieces, the largest id.
    R"({"model": {"type": "WordPiece", "vocab": {"[UNK]": 0, "<unk>": 1, "a": 2, "b": 3, "ab": 4,
        "##a": 5, "##b": 6, "##ab": 7, "\u00e9": 8, "##\u00e9": 9, "\ud83d\ude00": 10,
        "##\ud83d\ude00": 11, "abc": 12, "##c": 13, "un": 14, "##aff": 15, "##able": 16, "x": 17,
        "\u4e2d": 18, "##\u6587": 19, "#": 20, "##": 21, "###": 22, "zz": 4294967295}}})",
    // WordPiece: no unknown token, an empty prefix, a NUL entry.
    R"({"model": {"type": "WordPiece", "vocab": {"a": 0, "b": 1, "ab": 2, "\u00e9": 3,
        "\u00e9\u00e9": 4, "\u0000": 5, "\ud83d\ude00": 6, "c": 7, "[UNK": 8},
        "continuing_subword_prefix": ""}})",
    // WordPiece: "<unk>" only, a three-byte prefix.
    R"({"model": {"type": "WordPiece", "vocab": {"<unk>": 0, "a": 1, "\u2581a": 2, "\u2581\u00e9": 3,
        "\u00e9": 4, "\u2581": 5, "\u2581\u2581": 6, "b": 7}, "continuing_subword_prefix": "\u2581"}})",
    // Unigram: both unknown tokens, equal totals, unscored entries, infinite scores, a repeat.
    R"({"model": {"type": "Unigram", "vocab": {"<unk>": 0, "[UNK]": 1, "a": 2, "b": 3, "ab": 4,
        "bc": 5, "abc": 6, "c": 7, "\u00e9": 8, "\u00e9\u00e9": 9, "\ud83d\ude00": 10, "z": 11,
        "y": 12, "aa": 13, "\u00e9a": 14},
        "vocab_scores": [["a", -1], ["b", -1], ["ab", -2], ["bc", -1], ["abc", -3], ["c", -2.5],
        ["\u00e9", -1.5], ["\u00e9\u00e9", -3], ["z", 1e39], ["y", -1e39], ["aa", -2], ["a", -1.0],
        ["\u00e9a", -0.1]]}})",
    // Unigram: no unknown token, no scores at all.
    R"({"model": {"type": "Unigram", "vocab": {"a": 0, "b": 1, "ab": 2, "ba": 3, "\u00e9": 4,
        "a\u00e9": 5, "\ud83d\ude00": 6}}})",
    // BPE: equal-rank ties, chained and repeated rules, merged texts missing from the vocabulary.
    R"({"model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "c": 2, "aa": 3, "aaaa": 4, "bc": 5,
        "ab": 6, "abc": 7, "\u00e9": 8, "\ud83d\ude00": 9, "\ud83d\ude00a": 10,
        "\u00e9\u00e9\u00e9": 11, "x": 12, "y": 13, "xy": 14, "[UNK]": 15, "<unk>": 16},
        "merges": ["a a", "aa aa", "b c", "a b", "a bc", "\u00e9 \u00e9", "\u00e9\u00e9 \u00e9",
        "\ud83d\ude00 a", ["a", "b"], "y x", "x y", "a b c", ["q r", "s"], "c", "c "]}})",
    // BPE: no merges.
    R"({"model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "\u00e9": 2, "\ud83d\ude00": 3}}})",
};

}  // namespace fuzz
