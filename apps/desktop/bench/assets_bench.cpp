// Lookup and serving of the embedded web client, the policy header and the permission check: the
// work done for every request on the asset origin and every page call.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lib/assets.hpp"
#include "lib/csp.hpp"
#include "lib/generated_context.hpp"
#include "lib/permissions.hpp"

namespace velmora {
namespace {

// Copies each slot's path before timing starts, so BM_LookupHit can cycle through keys known to be
// stored.
std::vector<std::string> stored_paths() {
  std::vector<std::string> paths;
  for (const EmbeddedAsset& a : embedded_assets().files.slots) paths.emplace_back(a.path);
  return paths;
}

// Linear scan keeping the first slot with the greatest size; on ties the earlier slot wins. It
// reads slots[0] first, so the table must hold at least one slot.
const EmbeddedAsset& largest_asset() {
  const EmbeddedAsset* best = &embedded_assets().files.slots[0];
  for (const EmbeddedAsset& a : embedded_assets().files.slots)
    if (a.size > best->size) best = &a;
  return *best;
}

void BM_LookupHit(benchmark::State& state) {
  const auto paths = stored_paths();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(embedded_assets().files.find(paths[i]));
    // Wraps around the stored paths so consecutive iterations ask different keys: with 3 paths, i
    // runs 0, 1, 2, 0. The list of paths must not be empty.
    i = (i + 1) % paths.size();
  }
}
BENCHMARK(BM_LookupHit);

void BM_LookupMiss(benchmark::State& state) {
  // A path not stored in the table, so every find ends as a miss.
  for (auto _ : state) benchmark::DoNotOptimize(embedded_assets().files.find("/billing/invoices"));
}
BENCHMARK(BM_LookupMiss);

// A client route: three misses, then the start page.
void BM_ResolveRoute(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(resolve_asset(embedded_assets(), "/billing/invoices"));
}
BENCHMARK(BM_ResolveRoute);

void BM_ServeStartPage(benchmark::State& state) {
  // Called once before the loop so that the cost of its first use falls outside the timed
  // iterations.
  generated_context();
  for (auto _ : state) benchmark::DoNotOptimize(serve_embedded_asset("/index.html"));
}
BENCHMARK(BM_ServeStartPage);

void BM_ServeLargestFile(benchmark::State& state) {
  const std::string path(largest_asset().path);
  generated_context();
  for (auto _ : state) benchmark::DoNotOptimize(serve_embedded_asset(path));
  // Reports throughput: 10,000 iterations of a 50,000-byte file give 500,000,000 bytes processed.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * largest_asset().size));
}
BENCHMARK(BM_ServeLargestFile);

// The policy of a full web client build: 35 script hashes.
void BM_PolicyHeader(benchmark::State& state) {
  // Thirty-five identical hash texts: the benchmark varies their number, not their content.
  std::vector<std::string> texts(35, "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='");
  std::vector<CspHash> hashes;
  for (const std::string& t : texts) hashes.push_back({CspHashKind::Script, t});
  const CspDirectives& policy = generated_context().csp;
  for (auto _ : state) benchmark::DoNotOptimize(csp_header_value(policy, hashes, {}));
}
BENCHMARK(BM_PolicyHeader);

void BM_PermissionCheck(benchmark::State& state) {
  // Called before the loop so that the cost of its first use is not timed.
  permission_table();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        check_command_permission("local_app_status", "main", "app://localhost/index.html"));
}
BENCHMARK(BM_PermissionCheck);

void BM_PermissionRefusal(benchmark::State& state) {
  permission_table();
  // Same window and origin as BM_PermissionCheck, so the two benchmarks differ only in the command
  // asked for.
  for (auto _ : state)
    benchmark::DoNotOptimize(
        check_command_permission("plugin:event|emit", "main", "app://localhost/index.html"));
}
BENCHMARK(BM_PermissionRefusal);

}  // namespace
}  // namespace velmora
