// The report as a plainly written counter makes it: split at the six
// separator bytes, count in a std::map, rank by count then bytes.  The
// tests and the fuzz target hold wordfreq to it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The report of the given counts: by count, then by bytes.
inline std::string ranked_report(const std::map<std::string, std::int64_t>& counts)
{
    std::vector<std::pair<std::string, std::int64_t>> ranked(counts.begin(), counts.end());
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string out;
    for (const auto& [w, n] : ranked)
        out += w + "\t" + std::to_string(n) + "\n";
    return out;
}

inline std::string reference(std::string_view input)
{
    std::map<std::string, std::int64_t> counts;
    std::string word;
    for (const char c : input) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
            if (!word.empty())
                ++counts[word];
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty())
        ++counts[word];
    return ranked_report(counts);
}

// The report's lines in the n partitions of its vocabulary that
// wordfreq-merge --split writes and --ranked takes back, in order: each
// word in the one its 64-bit FNV-1a hash picks, modulo n.
inline std::vector<std::string> split_report(const std::string& report, std::size_t n)
{
    std::vector<std::string> parts(n);
    for (std::size_t at = 0; at < report.size();) {
        const std::size_t tab = report.find('\t', at), end = report.find('\n', tab) + 1;
        std::uint64_t h = 0xcbf29ce484222325U;
        for (std::size_t i = at; i != tab; ++i)
            h = (h ^ static_cast<unsigned char>(report[i])) * 0x100000001b3U;
        parts[h % n].append(report, at, end - at);
        at = end;
    }
    return parts;
}
