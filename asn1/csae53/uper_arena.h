/*
 * Memory of the CSAE 53 codec. Every allocation of the generated code and its runtime passes
 * through uper_arena_calloc/malloc/realloc/free. While an arena is current on the calling thread,
 * new blocks come from it, freeing one of its blocks does nothing, and uper_arena_reset releases
 * them all at once while keeping the memory for the next value. With no arena current, and for
 * blocks the arena does not own, the C heap serves as before.
 */
#ifndef CSAE53_UPER_ARENA_H
#define CSAE53_UPER_ARENA_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct uper_arena uper_arena;

/* An empty arena (its first chunk comes with the first block); NULL when out of memory. */
uper_arena *uper_arena_new(void);
void uper_arena_delete(uper_arena *a);

/* Makes a (NULL: none) current on this thread; returns the arena that was current. */
uper_arena *uper_arena_use(uper_arena *a);

/* Releases every block of a. The memory stays for the next use, merged into one chunk after it
 * grew, unless it grew past a bound. */
void uper_arena_reset(uper_arena *a);

/* Whether p points into a block of a. */
int uper_arena_owns(const uper_arena *a, const void *p);

/* Heap allocations made through this layer on this thread (chunks and blocks served by the heap). */
unsigned long uper_arena_heap_allocations(void);

void *uper_arena_calloc(size_t nmemb, size_t size);
void *uper_arena_malloc(size_t size);
void *uper_arena_realloc(void *p, size_t size);
void uper_arena_free(void *p);

#ifdef __cplusplus
}
#endif

#endif
