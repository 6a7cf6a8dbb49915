#pragma once
// Platform services handed to the speech engine before it starts: memory,
// threads, semaphores and data streams onto its language folders. The engine
// does none of this itself; everything reaches it through the tables that
// vplatform_GetInterfaces writes into its install record.
//
// The records keep the engine's field order; on the 32-bit device the byte
// offsets are the engine's own (checked below).
#include <cstddef>
#include <cstdint>

extern "C" {

typedef uint32_t VPLATFORM_RESULT;

enum : uint32_t {
    VPLATFORM_OK = 0,
    VPLATFORM_ERR_THREAD_JOIN = 0x80000000u,
    VPLATFORM_ERR_NOT_SUPPORTED = 0x80000001u,
    VPLATFORM_ERR_NO_URL_CLASS = 0x80000002u,
    VPLATFORM_ERR_OPEN = 0x80000003u,
    VPLATFORM_ERR_READ = 0x80000004u,
    VPLATFORM_ERR_WRITE = 0x80000005u,
    VPLATFORM_ERR_NULL_HANDLE = 0x80000006u,
    VPLATFORM_ERR_INVALID_ARG = 0x80000007u,
    VPLATFORM_ERR_HANDLE_KIND = 0x80000008u,
    VPLATFORM_ERR_NO_MEMORY = 0x8000000Au,
    VPLATFORM_ERR_NULL_NAME = 0x80000010u,
    VPLATFORM_ERR_NOT_FOUND = 0x80000014u,
    VPLATFORM_ERR_DUPLICATE_ID = 0x80000018u,
    VPLATFORM_ERR_CLOSE = 0x80000103u,
    VPLATFORM_ERR_SEEK = 0x80000104u,
    VPLATFORM_ERR_NO_INTERNALS = 0x80000108u,
    VPLATFORM_ERR_EMPTY_HANDLE = 0x8000010Cu,
    VPLATFORM_ERR_DIR_SEARCH = 0x8000010Du,
    VPLATFORM_ERR_SYNC = 0x8000010Eu,
    VPLATFORM_ERR_RESOURCES_VERSION = 0x80000300u,
};

enum : uint16_t {
    VPLATFORM_INSTALL_VERSION = 0x0520,
    VPLATFORM_RESOURCES_VERSION = 0x0200,
};

// Kind tags carried by thread and semaphore handles.
enum : uint32_t {
    VPLATFORM_KIND_THREAD = 135972,
    VPLATFORM_KIND_SEMAPHORE = 135973,
};

// Bit of VPLATFORM_RESOURCES::flags: a broker id may name one file only.
enum : uint32_t { VPLATFORM_RES_UNIQUE_IDS = 1u };

struct VPLATFORM_HEAP_TABLE
{
    void* (*pfMalloc)(void* hHeap, size_t size);
    void* (*pfCalloc)(void* hHeap, size_t count, size_t size);
    void* (*pfRealloc)(void* hHeap, void* p, size_t size);
    void (*pfFree)(void* hHeap, void* p);
};

struct VPLATFORM_DATACLASS;

struct VPLATFORM_DATA_TABLE
{
    VPLATFORM_RESULT (*pfOpen)(VPLATFORM_DATACLASS* dataClass, void* hHeap, const char* name, const char* mode,
                               void** outStream);
    VPLATFORM_RESULT (*pfClose)(void* stream);
    // Items read; 0 at end of file, -1 when nothing was read and the file has an error.
    long (*pfRead)(void* buffer, size_t size, size_t count, void* stream);
    VPLATFORM_RESULT (*pfSeek)(void* stream, long offset, int origin, int direction);
    size_t (*pfGetSize)(void* stream);
    VPLATFORM_RESULT (*pfError)(void* stream);
    // Items written, or VPLATFORM_ERR_NOT_SUPPORTED for a stream that is not a local file.
    uint32_t (*pfWrite)(const void* buffer, size_t size, size_t count, void* stream);
};

typedef void (*VPLATFORM_THREAD_ENTRY)(void* argument);

struct VPLATFORM_THREAD_TABLE
{
    VPLATFORM_RESULT (*pfObjOpen)(void* threadClass, void* hHeap, void** outThread);
    VPLATFORM_RESULT (*pfObjClose)(void* thread);
    VPLATFORM_RESULT (*pfStart)(void* thread, VPLATFORM_THREAD_ENTRY entry, void* argument, size_t stackSize);
    VPLATFORM_RESULT (*pfJoin)(void* thread);
    VPLATFORM_RESULT (*pfSleepMs)(void* threadClass, uint32_t ms);
    VPLATFORM_RESULT (*pfGetCallingThreadId)(void* threadClass, unsigned long* outId);
};

struct VPLATFORM_SEMAPHORE_TABLE
{
    VPLATFORM_RESULT (*pfObjOpen)(void* semClass, void* hHeap, uint32_t initialCount, uint32_t maxCount,
                                  void** outSem);
    VPLATFORM_RESULT (*pfObjClose)(void* sem);
    VPLATFORM_RESULT (*pfAcquire)(void* sem);
    VPLATFORM_RESULT (*pfRelease)(void* sem);
};

// The engine's install record, as far as the platform layer writes it.
struct VPLATFORM_INSTALL
{
    uint16_t fmtVersion;
    uint16_t reserved0;
    const char* pBrokerText;                     // 4: all header files, one after another
    const VPLATFORM_HEAP_TABLE* pIHeap;          // 8
    void* hHeap;                                 // 12
    const void* pICritSec;                       // 16: not offered
    void* hCritSec;                              // 20
    const VPLATFORM_DATA_TABLE* pIDataStream;    // 24
    void* hDataStream;                           // 28: always null
    VPLATFORM_DATACLASS* pDataClass;             // 32
    const void* pILog;                           // 36: not offered
    void* hLog;                                  // 40
    void* reserved44;                            // 44
    void* reserved48;                            // 48
    const VPLATFORM_THREAD_TABLE* pIThread;      // 52
    const VPLATFORM_SEMAPHORE_TABLE* pISemaphore; // 56
};

// Where the engine's language data lies.
struct VPLATFORM_RESOURCES
{
    uint16_t fmtVersion;
    uint16_t folderCount;
    const char* const* folders;
    uint32_t flags;
};

// Fills the install record; undone by vplatform_ReleaseInterfaces.
VPLATFORM_RESULT vplatform_GetInterfaces(VPLATFORM_INSTALL* install, const VPLATFORM_RESOURCES* resources);
VPLATFORM_RESULT vplatform_ReleaseInterfaces(VPLATFORM_INSTALL* install);

// Heap: the system allocator; the heap handle is ignored.
void* vplatform_heap_Malloc(void* hHeap, size_t size);
void* vplatform_heap_Calloc(void* hHeap, size_t count, size_t size);
void* vplatform_heap_Realloc(void* hHeap, void* p, size_t size);
void vplatform_heap_Free(void* hHeap, void* p);

// Data streams onto files, broker ids and audio data.
VPLATFORM_RESULT vplatform_datastream_Open(VPLATFORM_DATACLASS* dataClass, void* hHeap, const char* name,
                                           const char* mode, void** outStream);
VPLATFORM_RESULT vplatform_datastream_Close(void* stream);
long vplatform_datastream_Read(void* buffer, size_t size, size_t count, void* stream);
VPLATFORM_RESULT vplatform_datastream_Seek(void* stream, long offset, int origin, int direction);
size_t vplatform_datastream_GetSize(void* stream);
VPLATFORM_RESULT vplatform_datastream_Error(void* stream);
uint32_t vplatform_datastream_Write(const void* buffer, size_t size, size_t count, void* stream);

// Threads and counting semaphores; every handle carries its kind tag.
VPLATFORM_RESULT vplatform_thread_ObjOpen(void* threadClass, void* hHeap, void** outThread);
VPLATFORM_RESULT vplatform_thread_ObjClose(void* thread);
VPLATFORM_RESULT vplatform_thread_Start(void* thread, VPLATFORM_THREAD_ENTRY entry, void* argument,
                                        size_t stackSize);
VPLATFORM_RESULT vplatform_thread_Join(void* thread);
VPLATFORM_RESULT vplatform_thread_SleepMs(void* threadClass, uint32_t ms);
VPLATFORM_RESULT vplatform_thread_GetCallingThreadId(void* threadClass, unsigned long* outId);

VPLATFORM_RESULT vplatform_Semaphore_ObjOpen(void* semClass, void* hHeap, uint32_t initialCount, uint32_t maxCount,
                                             void** outSem);
VPLATFORM_RESULT vplatform_Semaphore_ObjClose(void* sem);
VPLATFORM_RESULT vplatform_Semaphore_Acquire(void* sem);
VPLATFORM_RESULT vplatform_Semaphore_Release(void* sem);

// Broker id of a data file name: the name after the last '/' or '\',
// ASCII capitals lowered, '_' made '/', cut at the first '.'.
// "ENU_Voice_22.dat" gives "enu/voice/22". outSize includes the terminator.
VPLATFORM_RESULT vplatform_BrokerId(const char* fileName, char* out, size_t outSize);

// Read access to the data class, for the engine and for tests.
const char* vplatform_data_BrokerText(const VPLATFORM_DATACLASS* dataClass);
size_t vplatform_data_FileCount(const VPLATFORM_DATACLASS* dataClass);
// Entry `index` in discovery order; false past the end.
bool vplatform_data_File(const VPLATFORM_DATACLASS* dataClass, size_t index, const char** brokerId, const char** path,
                         uint32_t* refCount);

} // extern "C"

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(VPLATFORM_INSTALL, pBrokerText) == 4, "install record layout");
static_assert(offsetof(VPLATFORM_INSTALL, pIDataStream) == 24, "install record layout");
static_assert(offsetof(VPLATFORM_INSTALL, pDataClass) == 32, "install record layout");
static_assert(offsetof(VPLATFORM_INSTALL, pIThread) == 52, "install record layout");
static_assert(offsetof(VPLATFORM_INSTALL, pISemaphore) == 56, "install record layout");
#endif
