// Preloaded into the real companion by tests/browser/real-shell-heap-trim.mjs.
// In the web process only, on the test's signal (a file "go" appearing in the
// folder named by TARNWICK_TEST_HEAP_FRAGMENTS), it leaves a known amount of
// free but resident memory inside a malloc heap: blocks written to and freed,
// each held apart from the next by a small block kept in use, so freeing them
// cannot shrink the heap from its top. It then writes the process's resident
// size before and after, in KiB, to "done-PID" in that folder.
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { kBlocks = 600, kBlockBytes = 80 * 1024, kSpacerBytes = 64, kWaitSteps = 6000 };

static char folder[4096];

// Keeps the compiler from dropping a write nobody reads, or an allocation
// freed unread, which it may.
static void keep(void* block) { __asm__ volatile("" : : "r"(block) : "memory"); }

static long resident_kib(void) {
  long pages = 0, resident = 0;
  FILE* statm = fopen("/proc/self/statm", "r");
  if (statm == NULL) return -1;
  if (fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = -1;
  fclose(statm);
  return resident < 0 ? -1 : resident * (sysconf(_SC_PAGESIZE) / 1024);
}

static void* fragment_when_asked(void* unused) {
  (void)unused;
  char go[4200];
  snprintf(go, sizeof go, "%s/go", folder);
  const struct timespec step = {0, 50 * 1000 * 1000};
  int steps = 0;
  while (access(go, F_OK) != 0) {
    if (++steps > kWaitSteps) return NULL;
    nanosleep(&step, NULL);
  }
  const long before = resident_kib();
  static void* blocks[kBlocks];
  static void* spacers[kBlocks];
  for (int i = 0; i < kBlocks; ++i) {
    blocks[i] = malloc(kBlockBytes);
    if (blocks[i] != NULL) memset(blocks[i], 0x5a, kBlockBytes);
    keep(blocks[i]);
    // Kept for good: it stands between this block and the next.
    spacers[i] = malloc(kSpacerBytes);
    if (spacers[i] != NULL) memset(spacers[i], 0, kSpacerBytes);
    keep(spacers[i]);
  }
  for (int i = 0; i < kBlocks; ++i) free(blocks[i]);
  const long after = resident_kib();
  char done[4200], partial[4300];
  snprintf(done, sizeof done, "%s/done-%d", folder, (int)getpid());
  snprintf(partial, sizeof partial, "%s.partial", done);
  FILE* out = fopen(partial, "w");
  if (out == NULL) return NULL;
  fprintf(out, "%ld %ld\n", before, after);
  fclose(out);
  rename(partial, done);
  return NULL;
}

__attribute__((constructor)) static void start_in_web_process(void) {
  const char* where = getenv("TARNWICK_TEST_HEAP_FRAGMENTS");
  if (where == NULL || strlen(where) >= sizeof folder) return;
  char name[32] = {0};
  FILE* comm = fopen("/proc/self/comm", "r");
  if (comm == NULL) return;
  const int read = fgets(name, sizeof name, comm) != NULL;
  fclose(comm);
  if (!read || strncmp(name, "WebKitWebProces", 15) != 0) return;
  strcpy(folder, where);
  pthread_t thread;
  if (pthread_create(&thread, NULL, fragment_when_asked, NULL) == 0) pthread_detach(thread);
}
