/*
 * Threads draw indexes from one shared counter, so each piece runs once and quick threads take
 * more.
 */
#include "ParallelFor.h"

#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

void ParallelFor(std::size_t count, unsigned jobs, const std::function<void(std::size_t)>& work,
                 const std::function<void(std::size_t)>& progress) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  const auto takePieces = [&](bool reporting) {
    for (std::size_t i = next++; i < count; i = next++) {
      work(i);
      const std::size_t finished = ++done;
      if (reporting) progress(finished);
    }
  };
  std::vector<std::thread> helpers;
  // Counts from 1 because the caller works too: jobs 8 and count 3 start two helpers.
  for (unsigned helper = 1; helper < jobs && helper < count; ++helper) {
    try {
      helpers.emplace_back(takePieces, false);
    } catch (const std::system_error&) {
      break;  // fewer threads do the same work
    }
  }
  takePieces(true);
  for (std::thread& helper : helpers) helper.join();
  // Helpers may finish after the caller's last report; once joined, the total is exact.
  progress(done);
}
