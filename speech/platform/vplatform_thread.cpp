/*
 * Implements the thread and semaphore tables over POSIX threads and semaphores. Every handle is a
 * heap Object whose kind tag is checked before its internals are used, so a semaphore handle
 * passed to a thread function fails with a kind error instead of being misread. A thread handle is
 * opened, then started, may be joined, and is finally closed; closing a started thread that was
 * not joined detaches it. Semaphores are unnamed and shared only among threads of this process.
 */
#include "vplatform_internal.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <semaphore.h>

namespace {

// Every handle starts with its kind, so a handle of the wrong kind is told
// apart before its internals are touched.
struct Object
{
    uint32_t kind;
    void* internals;
};

struct ThreadData
{
    pthread_t id;
    bool running; // started and not yet joined
};

// Owned by the started thread, so that closing its handle early frees nothing it still reads.
struct StartBlock
{
    VPLATFORM_THREAD_ENTRY entry;
    void* argument;
};

// Checks in order of cost: null handle, then kind tag, then missing internals, each with its own
// code.
VPLATFORM_RESULT check(void* handle, uint32_t kind)
{
    auto* o = static_cast<Object*>(handle);
    if (!o)
        return VPLATFORM_ERR_NULL_HANDLE;
    if (o->kind != kind)
        return VPLATFORM_ERR_HANDLE_KIND;
    if (!o->internals)
        return VPLATFORM_ERR_EMPTY_HANDLE;
    return VPLATFORM_OK;
}

// Allocates the tagged handle and zeroed internals of the given size; nothing is written to out
// unless both succeed.
VPLATFORM_RESULT makeObject(uint32_t kind, size_t internalsSize, void** out)
{
    auto* o = static_cast<Object*>(std::calloc(1, sizeof(Object)));
    if (!o)
        return VPLATFORM_ERR_NULL_HANDLE;
    o->kind = kind;
    o->internals = std::calloc(1, internalsSize);
    if (!o->internals) {
        std::free(o);
        return VPLATFORM_ERR_NO_INTERNALS;
    }
    *out = o;
    return VPLATFORM_OK;
}

// Copies the block to the stack and frees it before calling the entry, so nothing of it remains to
// free when the thread ends.
void* trampoline(void* arg)
{
    const StartBlock start = *static_cast<StartBlock*>(arg);
    std::free(arg);
    start.entry(start.argument);
    return nullptr;
}

} // namespace

extern "C" {

VPLATFORM_RESULT vplatform_thread_ObjOpen(void*, void*, void** outThread)
{
    if (!outThread)
        return VPLATFORM_ERR_INVALID_ARG;
    *outThread = nullptr;
    return makeObject(VPLATFORM_KIND_THREAD, sizeof(ThreadData), outThread);
}

VPLATFORM_RESULT vplatform_thread_ObjClose(void* thread)
{
    const VPLATFORM_RESULT rc = check(thread, VPLATFORM_KIND_THREAD);
    if (rc != VPLATFORM_OK)
        return rc;
    auto* o = static_cast<Object*>(thread);
    auto* t = static_cast<ThreadData*>(o->internals);
    // A thread nobody joined runs on by itself; waiting here could hang the caller.
    if (t->running)
        pthread_detach(t->id);
    std::free(t);
    std::free(o);
    return VPLATFORM_OK;
}

VPLATFORM_RESULT vplatform_thread_Start(void* thread, VPLATFORM_THREAD_ENTRY entry, void* argument, size_t stackSize)
{
    VPLATFORM_RESULT rc = check(thread, VPLATFORM_KIND_THREAD);
    if (rc != VPLATFORM_OK)
        return rc;
    auto* t = static_cast<ThreadData*>(static_cast<Object*>(thread)->internals);
    // A thread already started and not yet joined cannot be started again on the same handle.
    if (!entry || t->running)
        return VPLATFORM_ERR_INVALID_ARG;
    auto* start = static_cast<StartBlock*>(std::malloc(sizeof(StartBlock)));
    if (!start)
        return VPLATFORM_ERR_NO_MEMORY;
    start->entry = entry;
    start->argument = argument;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        std::free(start);
        return VPLATFORM_ERR_OPEN;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    if (stackSize > 0) {
        const size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
        // A requested stack below the system minimum is raised to it; 0 keeps the default size.
        pthread_attr_setstacksize(&attr, stackSize < minimum ? minimum : stackSize);
    }
    const int err = pthread_create(&t->id, &attr, trampoline, start);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        std::free(start);
        return VPLATFORM_ERR_OPEN;
    }
    t->running = true;
    return VPLATFORM_OK;
}

VPLATFORM_RESULT vplatform_thread_Join(void* thread)
{
    const VPLATFORM_RESULT rc = check(thread, VPLATFORM_KIND_THREAD);
    if (rc != VPLATFORM_OK)
        return rc;
    auto* t = static_cast<ThreadData*>(static_cast<Object*>(thread)->internals);
    // Joining a handle that was never started, or was already joined, fails without blocking.
    if (!t->running || pthread_join(t->id, nullptr) != 0)
        return VPLATFORM_ERR_THREAD_JOIN;
    t->running = false;
    return VPLATFORM_OK;
}

VPLATFORM_RESULT vplatform_thread_SleepMs(void*, uint32_t ms)
{
    // Splits milliseconds into seconds and nanoseconds: 2500 becomes 2 s and 500000000 ns. A
    // signal makes nanosleep store the remaining time in ts, and the loop sleeps on for that.
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    return VPLATFORM_OK;
}

VPLATFORM_RESULT vplatform_thread_GetCallingThreadId(void*, unsigned long* outId)
{
    if (!outId)
        return VPLATFORM_ERR_INVALID_ARG;
    *outId = static_cast<unsigned long>(pthread_self());
    return VPLATFORM_OK;
}

VPLATFORM_RESULT vplatform_Semaphore_ObjOpen(void*, void*, uint32_t initialCount, uint32_t, void** outSem)
{
    if (!outSem)
        return VPLATFORM_ERR_INVALID_ARG;
    *outSem = nullptr;
    // The initial count must fit the system's semaphore limit.
    if (initialCount > SEM_VALUE_MAX)
        return VPLATFORM_ERR_INVALID_ARG;
    void* handle = nullptr;
    const VPLATFORM_RESULT rc = makeObject(VPLATFORM_KIND_SEMAPHORE, sizeof(sem_t), &handle);
    if (rc != VPLATFORM_OK)
        return rc;
    auto* o = static_cast<Object*>(handle);
    if (sem_init(static_cast<sem_t*>(o->internals), 0, initialCount) != 0) {
        std::free(o->internals);
        std::free(o);
        return VPLATFORM_ERR_NO_INTERNALS;
    }
    *outSem = o;
    return VPLATFORM_OK;
}

VPLATFORM_RESULT vplatform_Semaphore_ObjClose(void* sem)
{
    const VPLATFORM_RESULT rc = check(sem, VPLATFORM_KIND_SEMAPHORE);
    if (rc != VPLATFORM_OK)
        return rc;
    auto* o = static_cast<Object*>(sem);
    sem_destroy(static_cast<sem_t*>(o->internals));
    std::free(o->internals);
    std::free(o);
    return VPLATFORM_OK;
}

VPLATFORM_RESULT vplatform_Semaphore_Acquire(void* sem)
{
    const VPLATFORM_RESULT rc = check(sem, VPLATFORM_KIND_SEMAPHORE);
    if (rc != VPLATFORM_OK)
        return rc;
    auto* s = static_cast<sem_t*>(static_cast<Object*>(sem)->internals);
    // A wait cut short by a signal is retried; any other failure is reported as a sync error.
    while (sem_wait(s) != 0) {
        if (errno != EINTR)
            return VPLATFORM_ERR_SYNC;
    }
    return VPLATFORM_OK;
}

VPLATFORM_RESULT vplatform_Semaphore_Release(void* sem)
{
    const VPLATFORM_RESULT rc = check(sem, VPLATFORM_KIND_SEMAPHORE);
    if (rc != VPLATFORM_OK)
        return rc;
    return sem_post(static_cast<sem_t*>(static_cast<Object*>(sem)->internals)) == 0 ? VPLATFORM_OK
                                                                                    : VPLATFORM_ERR_SYNC;
}

} // extern "C"

const VPLATFORM_THREAD_TABLE vplatform_detail::kThreadTable = {
    vplatform_thread_ObjOpen, vplatform_thread_ObjClose,   vplatform_thread_Start,
    vplatform_thread_Join,    vplatform_thread_SleepMs,    vplatform_thread_GetCallingThreadId,
};

const VPLATFORM_SEMAPHORE_TABLE vplatform_detail::kSemaphoreTable = {
    vplatform_Semaphore_ObjOpen,
    vplatform_Semaphore_ObjClose,
    vplatform_Semaphore_Acquire,
    vplatform_Semaphore_Release,
};
