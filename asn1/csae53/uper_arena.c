/* Arena behind the CSAE 53 codec's allocation macros (see uper_arena.h). */
#include "uper_arena.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UPER_ARENA_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define UPER_ARENA_ASAN 1
#endif
#ifdef UPER_ARENA_ASAN
/* Released blocks stay poisoned until handed out again: a value used after its free is caught. */
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#define ALIGN 16u
#define HDR 16u                    /* block header: the block's size, padded to the alignment */
#define CHUNK_MIN (16u * 1024u)    /* room for a typical message's blocks */
#define KEEP_MAX (1024u * 1024u)   /* memory kept across resets */

struct chunk {
    struct chunk *next;
    size_t size;
    size_t used;
    size_t pad; /* the data that follows is aligned like malloc's blocks */
    unsigned char data[];
};

struct uper_arena {
    struct chunk *head; /* newest first; blocks are cut from the head */
    size_t total;       /* data bytes of all chunks */
    unsigned char *last; /* the newest block, which can grow in place */
};

static _Thread_local uper_arena *current;
static _Thread_local unsigned long heap_allocations;

unsigned long uper_arena_heap_allocations(void)
{
    return heap_allocations;
}

uper_arena *uper_arena_new(void)
{
    heap_allocations++;
    return calloc(1, sizeof(uper_arena));
}

static void drop_chunks(uper_arena *a)
{
    for (struct chunk *c = a->head, *next; c; c = next) {
        next = c->next;
        UNPOISON(c->data, c->size);
        free(c);
    }
    a->head = NULL;
    a->total = 0;
    a->last = NULL;
}

void uper_arena_delete(uper_arena *a)
{
    if (!a)
        return;
    if (current == a)
        current = NULL;
    drop_chunks(a);
    free(a);
}

uper_arena *uper_arena_use(uper_arena *a)
{
    uper_arena *prev = current;
    current = a;
    return prev;
}

static struct chunk *add_chunk(uper_arena *a, size_t need)
{
    size_t size = CHUNK_MIN;
    if (size < a->total)
        size = a->total; /* grows geometrically */
    if (size < need)
        size = need;
    if (size > SIZE_MAX - sizeof(struct chunk))
        return NULL;
    struct chunk *c = malloc(sizeof(struct chunk) + size);
    heap_allocations++;
    if (!c)
        return NULL;
    c->size = size;
    c->used = 0;
    c->next = a->head;
    POISON(c->data, size);
    a->head = c;
    a->total += size;
    return c;
}

void uper_arena_reset(uper_arena *a)
{
    if (!a || !a->head)
        return;
    if (a->head->next || a->total > KEEP_MAX) {
        /* grown: one chunk as large as all of them serves the next value at once */
        size_t total = a->total;
        drop_chunks(a);
        if (total <= KEEP_MAX)
            add_chunk(a, total);
        return;
    }
    a->head->used = 0;
    a->last = NULL;
    POISON(a->head->data, a->head->size);
}

int uper_arena_owns(const uper_arena *a, const void *p)
{
    if (!a || !p)
        return 0;
    const uintptr_t at = (uintptr_t)p;
    for (const struct chunk *c = a->head; c; c = c->next)
        if (at >= (uintptr_t)c->data && at < (uintptr_t)c->data + c->used)
            return 1;
    return 0;
}

static size_t block_size(const unsigned char *p)
{
    size_t size;
    memcpy(&size, p - HDR, sizeof size);
    return size;
}

/* Room for a block of size bytes and its header, rounded to the alignment; 0 on overflow. */
static size_t room_for(size_t size)
{
    if (size > SIZE_MAX - HDR - ALIGN)
        return 0;
    return HDR + ((size + ALIGN - 1) & ~(size_t)(ALIGN - 1));
}

static void *arena_alloc(uper_arena *a, size_t size)
{
    const size_t need = room_for(size);
    if (!need)
        return NULL;
    struct chunk *c = a->head;
    if (!c || c->size - c->used < need) {
        c = add_chunk(a, need);
        if (!c)
            return NULL;
    }
    unsigned char *block = c->data + c->used;
    c->used += need;
    UNPOISON(block, HDR + size);
    memcpy(block, &size, sizeof size);
    a->last = block + HDR;
    return block + HDR;
}

void *uper_arena_malloc(size_t size)
{
    if (current)
        return arena_alloc(current, size);
    heap_allocations++;
    return malloc(size);
}

void *uper_arena_calloc(size_t nmemb, size_t size)
{
    if (!current) {
        heap_allocations++;
        return calloc(nmemb, size);
    }
    if (size && nmemb > SIZE_MAX / size)
        return NULL;
    void *p = arena_alloc(current, nmemb * size);
    if (p)
        memset(p, 0, nmemb * size);
    return p;
}

void *uper_arena_realloc(void *p, size_t size)
{
    uper_arena *a = current;
    if (!a || (p && !uper_arena_owns(a, p))) {
        /* a heap block stays on the heap */
        heap_allocations++;
        return realloc(p, size);
    }
    if (!p)
        return arena_alloc(a, size);
    unsigned char *block = p;
    const size_t old = block_size(block);
    if (size <= old)
        return p;
    if (block == a->last) {
        /* the newest block grows in place when its chunk has room */
        struct chunk *c = a->head;
        const size_t start = (size_t)(block - HDR - c->data);
        const size_t need = room_for(size);
        if (need && c->size - start >= need) {
            c->used = start + need;
            UNPOISON(block, size);
            memcpy(block - HDR, &size, sizeof size);
            return p;
        }
    }
    void *q = arena_alloc(a, size);
    if (q)
        memcpy(q, p, old);
    return q;
}

void uper_arena_free(void *p)
{
    uper_arena *a = current;
    if (!p)
        return;
    if (!uper_arena_owns(a, p)) {
        free(p);
        return;
    }
    if (p == a->last) {
        /* the newest block (often a temporary of the codec) is taken back at once */
        struct chunk *c = a->head;
        unsigned char *block = (unsigned char *)p - HDR;
        POISON(block, c->used - (size_t)(block - c->data));
        c->used = (size_t)(block - c->data);
        a->last = NULL;
    }
}
