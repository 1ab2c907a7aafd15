// Runs one piece of work per index on a few threads.
#pragma once

#include <cstddef>
#include <functional>

// Calls work(i) for every i below `count` on up to `jobs` threads, the
// calling thread among them; that thread calls progress(done) between its
// pieces. `work` must not throw. Returns once every piece is done.
void ParallelFor(std::size_t count, unsigned jobs, const std::function<void(std::size_t)>& work,
                 const std::function<void(std::size_t)>& progress);
