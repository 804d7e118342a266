// Loaded into the node with LD_PRELOAD by the soak's alloc-failure phase: for a window of time
// after the process starts, every allocation fails with a given probability, as it would for a
// process whose memory limit the kernel enforces by refusing rather than killing.
//
//   VEDUR_ALLOC_FAIL_P        probability of failure, 0 to 1 (default 0: nothing fails)
//   VEDUR_ALLOC_FAIL_START    seconds after the shim was loaded that the window opens
//   VEDUR_ALLOC_FAIL_SECONDS  how long it stays open
//   VEDUR_ALLOC_FAIL_SEED     which allocations fail, to repeat a run (default: new each run)
//
// When the window has closed, the next allocation writes one line to stderr saying how many
// allocations were refused, of how many, and the seed, so a run's log shows the window did bite.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef void* (*MallocFn)(size_t);
typedef void* (*CallocFn)(size_t, size_t);
typedef void* (*ReallocFn)(void*, size_t);
typedef void (*FreeFn)(void*);
typedef int (*PosixMemalignFn)(void**, size_t, size_t);
typedef void* (*AlignedFn)(size_t, size_t);
typedef void* (*VallocFn)(size_t);

static MallocFn real_malloc;
static CallocFn real_calloc;
static ReallocFn real_realloc;
static FreeFn real_free;
static PosixMemalignFn real_posix_memalign;
static AlignedFn real_aligned_alloc;
static AlignedFn real_memalign;
static VallocFn real_valloc;

// dlsym itself may call calloc (for its error state) before real_calloc is known: those few
// early blocks come from here and are never given back.
static _Alignas(64) unsigned char bootstrap[16384];
static size_t bootstrap_used;
static int resolving;

static int64_t window_start_ns = -1, window_end_ns = -1;
// The probability as a threshold on 64 random bits; 0 refuses nothing.
static uint64_t threshold;
static int always;
static uint64_t draws, seed, seen, refused;
static int reported;

static int64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// Environment values are read with strtod, which does not allocate.
static double env_number(const char* name, double fallback) {
  const char* text = getenv(name);
  if (!text || !*text) return fallback;
  char* end;
  double value = strtod(text, &end);
  return end == text ? fallback : value;
}

static void* bootstrap_alloc(size_t size) {
  size_t at = (bootstrap_used + 15) & ~(size_t)15;
  if (at + size > sizeof bootstrap) return NULL;
  bootstrap_used = at + size;
  return bootstrap + at;
}

static int from_bootstrap(const void* p) {
  return (const unsigned char*)p >= bootstrap &&
         (const unsigned char*)p < bootstrap + sizeof bootstrap;
}

static void resolve(void) {
  if (real_malloc || resolving) return;
  resolving = 1;
  int64_t loaded = now_ns();
  double p = env_number("VEDUR_ALLOC_FAIL_P", 0);
  double start = env_number("VEDUR_ALLOC_FAIL_START", 0);
  double seconds = env_number("VEDUR_ALLOC_FAIL_SECONDS", 0);
  if (p >= 1) {
    always = 1;
  } else if (p > 0) {
    threshold = (uint64_t)(p * 18446744073709551616.0);
  }
  const char* chosen = getenv("VEDUR_ALLOC_FAIL_SEED");
  // Otherwise every run would refuse the same allocations wherever the load is alike.
  seed = chosen && *chosen ? strtoull(chosen, NULL, 10)
                           : (uint64_t)loaded ^ ((uint64_t)getpid() << 32);
  draws = seed;
  window_start_ns = loaded + (int64_t)(start * 1e9);
  window_end_ns = window_start_ns + (int64_t)(seconds * 1e9);
  real_calloc = (CallocFn)dlsym(RTLD_NEXT, "calloc");
  real_realloc = (ReallocFn)dlsym(RTLD_NEXT, "realloc");
  real_free = (FreeFn)dlsym(RTLD_NEXT, "free");
  real_posix_memalign = (PosixMemalignFn)dlsym(RTLD_NEXT, "posix_memalign");
  real_aligned_alloc = (AlignedFn)dlsym(RTLD_NEXT, "aligned_alloc");
  real_memalign = (AlignedFn)dlsym(RTLD_NEXT, "memalign");
  real_valloc = (VallocFn)dlsym(RTLD_NEXT, "valloc");
  // Last: its being set is what says the others are.
  __atomic_store_n(&real_malloc, (MallocFn)dlsym(RTLD_NEXT, "malloc"), __ATOMIC_RELEASE);
  resolving = 0;
}

__attribute__((constructor)) static void load(void) {
  resolve();
}

// splitmix64 over a shared counter: threads draw independent numbers without a lock.
static uint64_t draw(void) {
  uint64_t z = __atomic_add_fetch(&draws, 0x9E3779B97F4A7C15ull, __ATOMIC_RELAXED);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Appends text and numbers by hand: the formatting functions may allocate.
static size_t append(char* line, size_t at, const char* text) {
  size_t n = strlen(text);
  memcpy(line + at, text, n);
  return at + n;
}

static size_t append_number(char* line, size_t at, uint64_t value) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = (char)('0' + value % 10);
    value /= 10;
  } while (value);
  while (n) line[at++] = digits[--n];
  return at;
}

static void report(void) {
  if (__atomic_exchange_n(&reported, 1, __ATOMIC_RELAXED)) return;
  char line[160];
  size_t at = append(line, 0, "alloc-fail shim: window over: refused ");
  at = append_number(line, at, __atomic_load_n(&refused, __ATOMIC_RELAXED));
  at = append(line, at, " of ");
  at = append_number(line, at, __atomic_load_n(&seen, __ATOMIC_RELAXED));
  at = append(line, at, " allocations; seed ");
  at = append_number(line, at, seed);
  line[at++] = '\n';
  ssize_t ignored = write(2, line, at);
  (void)ignored;
}

// True when this allocation is to fail: inside the window, with the chosen probability.
static int refuse(void) {
  if (!always && !threshold) return 0;
  int64_t now = now_ns();
  if (now < window_start_ns) return 0;
  if (now >= window_end_ns) {
    if (!reported) report();
    return 0;
  }
  __atomic_add_fetch(&seen, 1, __ATOMIC_RELAXED);
  if (!always && draw() >= threshold) return 0;
  __atomic_add_fetch(&refused, 1, __ATOMIC_RELAXED);
  errno = ENOMEM;
  return 1;
}

void* malloc(size_t size) {
  if (!__atomic_load_n(&real_malloc, __ATOMIC_ACQUIRE)) {
    resolve();
    if (!real_malloc) return bootstrap_alloc(size);
  }
  return refuse() ? NULL : real_malloc(size);
}

void* calloc(size_t count, size_t size) {
  if (!__atomic_load_n(&real_malloc, __ATOMIC_ACQUIRE)) {
    resolve();
    if (!real_malloc) {
      if (size && count > SIZE_MAX / size) return NULL;
      return bootstrap_alloc(count * size);  // static storage: already zero
    }
  }
  return refuse() ? NULL : real_calloc(count, size);
}

void* realloc(void* old, size_t size) {
  if (!__atomic_load_n(&real_malloc, __ATOMIC_ACQUIRE)) resolve();
  if (old && from_bootstrap(old)) {
    // Its size is not kept: copy what may be there, bounded by the buffer's end.
    void* fresh = malloc(size);
    if (fresh) {
      size_t room = (size_t)(bootstrap + sizeof bootstrap - (unsigned char*)old);
      memcpy(fresh, old, size < room ? size : room);
    }
    return fresh;
  }
  if (!real_realloc) return old ? NULL : bootstrap_alloc(size);
  return refuse() ? NULL : real_realloc(old, size);
}

void free(void* p) {
  if (!p || from_bootstrap(p)) return;
  if (!real_free) resolve();
  if (real_free) real_free(p);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (!real_malloc) resolve();
  if (refuse()) return ENOMEM;
  return real_posix_memalign(out, alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  if (!real_malloc) resolve();
  return refuse() ? NULL : real_aligned_alloc(alignment, size);
}

void* memalign(size_t alignment, size_t size) {
  if (!real_malloc) resolve();
  return refuse() ? NULL : real_memalign(alignment, size);
}

void* valloc(size_t size) {
  if (!real_malloc) resolve();
  return refuse() ? NULL : real_valloc(size);
}
