// Counting operator new for the rasteriser benchmark, kept in its own file so that the compiler
// never sees a matching new and delete inlined together.
#include <atomic>
#include <cstdlib>
#include <new>

std::atomic<uint64_t> g_sw_bench_allocs{0};

void *operator new(size_t n)
{
    g_sw_bench_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
