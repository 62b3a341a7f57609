// Parts at fixed offsets (what delta uploads use) against content-defined
// parts (a gear rolling hash cuts where the data says, 5 MiB to 16 MiB, about
// 8 MiB on average: S3's smallest part is 5 MiB), for a 512 MiB file after
// the edits a game build sees: bytes changed in place, bytes inserted or
// removed near the start (everything after them shifts), and data appended.
// Counters: the share of the new file that would be sent (parts of the new
// file whose SHA-256 no part of the old file has), and the cost of finding
// the content-defined boundaries (bytes per second, beside SHA-256 over the
// same bytes, which every delta upload computes anyway).
//
//   build/bench/bench_part_boundaries [--benchmark_filter=...]
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "uploader/util/storage/content_digest.hpp"

namespace {

using zepra::uploader::storage::digest_bytes;

constexpr std::size_t MiB = 1024 * 1024;
constexpr std::size_t FILE_SIZE = 512 * MiB;
constexpr std::size_t FIXED = 8 * MiB;
constexpr std::size_t MIN_PART = 5 * MiB;
constexpr std::size_t MAX_PART = 16 * MiB;
// About 3 MiB past the smallest part on average: a cut where the hash's low
// 22 bits are zero.
constexpr std::uint64_t MASK = (1u << 22) - 1;

const std::uint64_t* gear() {
  static const std::vector<std::uint64_t> table = [] {
    std::mt19937_64 random(0x5eed);
    std::vector<std::uint64_t> out(256);
    for (auto& value : out) value = random();
    return out;
  }();
  return table.data();
}

// Part ends of `data`, cut by the gear hash.
std::vector<std::size_t> content_defined_ends(std::string_view data) {
  const std::uint64_t* table = gear();
  std::vector<std::size_t> ends;
  std::size_t start = 0;
  while (start < data.size()) {
    const std::size_t limit = std::min(data.size(), start + MAX_PART);
    std::size_t end = limit;
    std::uint64_t hash = 0;
    for (std::size_t i = std::min(limit, start + MIN_PART - 64); i < limit; ++i) {
      hash = (hash << 1) + table[static_cast<unsigned char>(data[i])];
      if (i >= start + MIN_PART && (hash & MASK) == 0) {
        end = i + 1;
        break;
      }
    }
    ends.push_back(end);
    start = end;
  }
  return ends;
}

std::vector<std::size_t> fixed_ends(std::string_view data) {
  std::vector<std::size_t> ends;
  for (std::size_t end = FIXED; end < data.size() + FIXED; end += FIXED) {
    ends.push_back(std::min(end, data.size()));
  }
  return ends;
}

std::vector<std::string> part_digests(std::string_view data, const std::vector<std::size_t>& ends) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (const std::size_t end : ends) {
    out.push_back(digest_bytes(data.substr(start, end - start), false).sha256);
    start = end;
  }
  return out;
}

// The bytes of `now` in parts whose SHA-256 no part of `before` has.
std::size_t bytes_to_send(std::string_view before, std::string_view now, bool content_defined) {
  const auto cut = content_defined ? content_defined_ends : fixed_ends;
  const auto old_parts = part_digests(before, cut(before));
  const std::set<std::string> known(old_parts.begin(), old_parts.end());
  const auto ends = cut(now);
  const auto digests = part_digests(now, ends);
  std::size_t start = 0;
  std::size_t sent = 0;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    if (!known.count(digests[i])) sent += ends[i] - start;
    start = ends[i];
  }
  return sent;
}

const std::string& original() {
  static const std::string data = [] {
    std::mt19937_64 random(42);
    std::string out(FILE_SIZE, '\0');
    for (std::size_t i = 0; i < out.size(); i += 8) {
      const std::uint64_t value = random();
      std::memcpy(out.data() + i, &value, 8);
    }
    return out;
  }();
  return data;
}

std::string edited(int edit) {
  std::string data = original();
  std::mt19937_64 random(edit);
  switch (edit) {
    case 0:  // 8 MiB changed in place at 100 MiB
      for (std::size_t i = 0; i < 8 * MiB; ++i)
        data[100 * MiB + 12345 + i] = static_cast<char>(random());
      break;
    case 1:  // 1 KiB inserted at 10 MiB
      data.insert(10 * MiB + 777, std::string(1024, 'I'));
      break;
    case 2:  // 64 KiB removed at 10 MiB
      data.erase(10 * MiB + 777, 64 * 1024);
      break;
    case 3:  // 20 MiB appended
      data.append(std::string(20 * MiB, 'A'));
      break;
  }
  return data;
}

void Resent(benchmark::State& state, bool content_defined) {
  const std::string now = edited(static_cast<int>(state.range(0)));
  std::size_t sent = 0;
  for (auto _ : state) sent = bytes_to_send(original(), now, content_defined);
  state.counters["sent_share"] = static_cast<double>(sent) / static_cast<double>(now.size());
  state.counters["sent_MiB"] = static_cast<double>(sent) / MiB;
}

void BM_FixedParts_Resent(benchmark::State& state) { Resent(state, false); }
void BM_ContentDefinedParts_Resent(benchmark::State& state) { Resent(state, true); }

void BM_ContentDefinedBoundaries(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(content_defined_ends(original()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(FILE_SIZE));
}

void BM_Sha256(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(digest_bytes(original(), false));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(FILE_SIZE));
}

}  // namespace

// Edits: 0 in place, 1 inserted, 2 removed, 3 appended.
BENCHMARK(BM_FixedParts_Resent)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContentDefinedParts_Resent)
    ->DenseRange(0, 3)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContentDefinedBoundaries)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256)->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
