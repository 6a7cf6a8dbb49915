/*
 * Implements the heap table on the C allocator; each function ignores its heap handle, so memory
 * from one handle may be freed through any other.
 */
#include "vplatform_internal.h"

#include <cstdlib>

extern "C" {

void* vplatform_heap_Malloc(void*, size_t size)
{
    return std::malloc(size);
}

void* vplatform_heap_Calloc(void*, size_t count, size_t size)
{
    return std::calloc(count, size);
}

void* vplatform_heap_Realloc(void*, void* p, size_t size)
{
    return std::realloc(p, size);
}

void vplatform_heap_Free(void*, void* p)
{
    std::free(p);
}

} // extern "C"

const VPLATFORM_HEAP_TABLE vplatform_detail::kHeapTable = {
    vplatform_heap_Malloc,
    vplatform_heap_Calloc,
    vplatform_heap_Realloc,
    vplatform_heap_Free,
};
