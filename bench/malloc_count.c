// Counts the service's heap allocations: preloaded into the service
// (LD_PRELOAD), it prints the number of malloc-family calls so far to
// standard error on every SIGUSR2, so a benchmark can divide a difference by
// the requests made in between.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static atomic_ulong calls;
static void* (*real_malloc)(size_t);
static void* (*real_calloc)(size_t, size_t);
static void* (*real_realloc)(void*, size_t);
static void (*real_free)(void*);

// dlsym itself may call calloc before real_calloc is known; serve it from a
// small static block.
static char early[4096];
static size_t early_used;

static void* early_alloc(size_t n) {
    n = (n + 15) & ~(size_t)15;
    if (early_used + n > sizeof early) return NULL;
    void* p = early + early_used;
    early_used += n;
    return p;
}

static void report(int sig) {
    (void)sig;
    char line[64];
    const int len = snprintf(line, sizeof line, "malloc_count %lu\n", atomic_load(&calls));
    if (len > 0) (void)!write(2, line, (size_t)len);
}

__attribute__((constructor)) static void setup(void) {
    real_malloc = dlsym(RTLD_NEXT, "malloc");
    real_calloc = dlsym(RTLD_NEXT, "calloc");
    real_realloc = dlsym(RTLD_NEXT, "realloc");
    real_free = dlsym(RTLD_NEXT, "free");
    signal(SIGUSR2, report);
}

void* malloc(size_t n) {
    atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
    if (!real_malloc) return early_alloc(n);
    return real_malloc(n);
}

void* calloc(size_t a, size_t b) {
    atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
    if (!real_calloc) {
        void* p = early_alloc(a * b);
        if (p) memset(p, 0, a * b);
        return p;
    }
    return real_calloc(a, b);
}

void* realloc(void* p, size_t n) {
    atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
    return real_realloc(p, n);
}

void free(void* p) {
    // Blocks from the early store are never given back; before setup has
    // found free, nothing else can have been allocated.
    if (!real_free || (p >= (void*)early && p < (void*)(early + sizeof early))) return;
    real_free(p);
}
