# Routes the allocation macros of asn1c's runtime (asn_internal.h) through uper_arena.h, so that a
# value decoded under an arena takes no memory of its own from the heap.
# Usage: cmake -DDIR=<generated dir> -P route-allocations.cmake
set(f ${DIR}/asn_internal.h)
file(READ ${f} text)
set(macros "#define\tCALLOC(nmemb, size)\tcalloc(nmemb, size)\n#define\tMALLOC(size)\t\tmalloc(size)\n#define\tREALLOC(oldptr, size)\trealloc(oldptr, size)\n#define\tFREEMEM(ptr)\t\tfree(ptr)\n")
set(routed "#include \"uper_arena.h\"\n#define\tCALLOC(nmemb, size)\tuper_arena_calloc(nmemb, size)\n#define\tMALLOC(size)\t\tuper_arena_malloc(size)\n#define\tREALLOC(oldptr, size)\tuper_arena_realloc(oldptr, size)\n#define\tFREEMEM(ptr)\t\tuper_arena_free(ptr)\n")
string(FIND "${text}" "${macros}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${f}: the allocation macros are not where they were; the codec would bypass its arena")
endif()
string(REPLACE "${macros}" "${routed}" text "${text}")
file(WRITE ${f} "${text}")
