#pragma once
// Shared by the platform sources only.
#include "vplatform.h"

struct VPLATFORM_DATAFILE
{
    char* brokerId;
    char* path;
    uint32_t refCount;
    VPLATFORM_DATAFILE* next;
};

struct VPLATFORM_DATACLASS
{
    void* hHeap;
    char* brokerText;
    size_t brokerLength;
    VPLATFORM_DATAFILE* files; // discovery order
    VPLATFORM_DATAFILE* lastFile;
    void* urlStreamClass; // no URL streams on this system
    bool unique;
};

namespace vplatform_detail {
extern const VPLATFORM_HEAP_TABLE kHeapTable;
extern const VPLATFORM_DATA_TABLE kDataTable;
extern const VPLATFORM_THREAD_TABLE kThreadTable;
extern const VPLATFORM_SEMAPHORE_TABLE kSemaphoreTable;
} // namespace vplatform_detail
