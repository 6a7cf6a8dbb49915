/*
 * Fills and releases the engine's install record. vplatform_GetInterfaces points it at the static
 * heap, data-stream, thread and semaphore tables, and fillData builds a data class by walking each
 * resource folder recursively. Header files found there are joined into one zero-terminated broker
 * text, and data files become a linked list of broker id, path and reference count. The record
 * borrows that text and owns the data class until vplatform_ReleaseInterfaces frees it and nulls
 * the fields it filled. The vplatform_data_ functions give read access to the list and the text.
 */
#include "vplatform_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>

namespace {

// Compares the last strlen(suffix) bytes, so a name shorter than the suffix is never a match.
bool endsWithNoCase(const char* name, const char* suffix)
{
    const size_t n = std::strlen(name);
    const size_t s = std::strlen(suffix);
    return n >= s && strcasecmp(name + n - s, suffix) == 0;
}

// Paths compare equal whatever separator the data was installed with.
bool samePath(const char* a, const char* b)
{
    // Walks both strings in step; a separator of either kind counts as '/', and the loop ends at
    // the first differing byte or at the shared terminator.
    for (;; ++a, ++b) {
        const char ca = *a == '\\' ? '/' : *a;
        const char cb = *b == '\\' ? '/' : *b;
        if (ca != cb)
            return false;
        if (!ca)
            return true;
    }
}

// Returns null when allocation fails, which callers treat as out of memory.
char* duplicate(const char* s)
{
    const size_t n = std::strlen(s) + 1;
    char* copy = static_cast<char*>(std::malloc(n));
    if (copy)
        std::memcpy(copy, s, n);
    return copy;
}

// Appends one header file to the broker text, which always stays zero-terminated and has
// brokerLength bytes before its terminator.
VPLATFORM_RESULT appendHeader(VPLATFORM_DATACLASS* dc, const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return VPLATFORM_ERR_READ;
    struct stat st {};
    // The size from fstat decides how much is read, so a failed or negative size stops here before
    // any memory is grown.
    if (fstat(fileno(f), &st) != 0 || st.st_size < 0) {
        std::fclose(f);
        return VPLATFORM_ERR_READ;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    // The extra byte holds the new terminator: with brokerLength 10 and a 5-byte file the block
    // becomes 16 bytes, the file lands at offsets 10 to 14 and the zero at 15.
    char* grown = static_cast<char*>(std::realloc(dc->brokerText, dc->brokerLength + size + 1));
    if (!grown) {
        std::fclose(f);
        return VPLATFORM_ERR_NO_MEMORY;
    }
    dc->brokerText = grown;
    char* at = dc->brokerText + dc->brokerLength;
    const size_t got = std::fread(at, 1, size, f);
    std::fclose(f);
    // A short read writes the terminator back over the first new byte, so the text and
    // brokerLength stay exactly as they were before the call.
    if (got != size) {
        *at = '\0';
        return VPLATFORM_ERR_READ;
    }
    // The broker text ends at its first zero byte: a binary file would hide
    // every header after it, so it is left out.
    if (std::memchr(at, '\0', size)) {
        *at = '\0';
        return VPLATFORM_OK;
    }
    at[size] = '\0';
    dc->brokerLength += size;
    return VPLATFORM_OK;
}

// Records one data file under its broker id, keeping discovery order by appending at lastFile.
VPLATFORM_RESULT addDataFile(VPLATFORM_DATACLASS* dc, const char* name, const std::string& path)
{
    // A broker id is never longer than the file name it comes from, so strlen(name)+1 bytes always
    // leave room for it and its terminator.
    std::string idBuffer(std::strlen(name) + 1, '\0');
    const VPLATFORM_RESULT rc = vplatform_BrokerId(name, idBuffer.data(), idBuffer.size());
    if (rc != VPLATFORM_OK)
        return rc;
    const char* id = idBuffer.c_str();
    // With unique ids, a second file with the same id is accepted only when it is the same path,
    // and then just raises the reference count; without the flag every file gets its own entry,
    // and lookups find the first.
    if (dc->unique) {
        for (VPLATFORM_DATAFILE* f = dc->files; f; f = f->next) {
            if (std::strcmp(f->brokerId, id) != 0)
                continue;
            if (!samePath(f->path, path.c_str()))
                return VPLATFORM_ERR_DUPLICATE_ID;
            ++f->refCount;
            return VPLATFORM_OK;
        }
    }
    // calloc leaves next null, which the append below relies on for the list's end.
    auto* entry = static_cast<VPLATFORM_DATAFILE*>(std::calloc(1, sizeof(VPLATFORM_DATAFILE)));
    if (!entry)
        return VPLATFORM_ERR_NO_MEMORY;
    entry->brokerId = duplicate(id);
    entry->path = duplicate(path.c_str());
    entry->refCount = 1;
    if (!entry->brokerId || !entry->path) {
        std::free(entry->brokerId);
        std::free(entry->path);
        std::free(entry);
        return VPLATFORM_ERR_NO_MEMORY;
    }
    // files and lastFile are null together on the first entry; afterwards lastFile is always the
    // tail.
    if (dc->lastFile)
        dc->lastFile->next = entry;
    else
        dc->files = entry;
    dc->lastFile = entry;
    return VPLATFORM_OK;
}

// Depth guards against symlink loops in an installed data folder.
VPLATFORM_RESULT walkFolder(VPLATFORM_DATACLASS* dc, const std::string& folder, int depth)
{
    // A folder deeper than 16 levels is skipped silently rather than failing the whole install.
    if (depth > 16)
        return VPLATFORM_OK;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return VPLATFORM_OK;
    VPLATFORM_RESULT rc = VPLATFORM_OK;
    // An unreadable folder or entry is skipped, but the first error from a header or data file
    // stops the walk and is returned.
    while (rc == VPLATFORM_OK) {
        const dirent* e = readdir(dir);
        if (!e)
            break;
        const char* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        // stat follows links, so a link to a folder is walked as a folder.
        const std::string path = folder + "/" + name;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0)
            continue;
        // A header must have at least one character before ".hdr" to be read.
        if (S_ISDIR(st.st_mode))
            rc = walkFolder(dc, path, depth + 1);
        else if (!S_ISREG(st.st_mode)) // a pipe or device would block the walk
            continue;
        else if (std::strlen(name) > 4 && endsWithNoCase(name, ".hdr"))
            rc = appendHeader(dc, path);
        else if (endsWithNoCase(name, ".dat"))
            rc = addDataFile(dc, name, path);
    }
    closedir(dir);
    return rc;
}

// Frees every list entry with its strings, then the broker text and the class; a null class is
// ignored.
void freeDataClass(VPLATFORM_DATACLASS* dc)
{
    if (!dc)
        return;
    for (VPLATFORM_DATAFILE* f = dc->files; f;) {
        VPLATFORM_DATAFILE* next = f->next;
        std::free(f->brokerId);
        std::free(f->path);
        std::free(f);
        f = next;
    }
    std::free(dc->brokerText);
    std::free(dc);
}

// Builds the data class from the resource folders and hands it to the install record only when
// every folder was walked without error; on error the class is freed and nothing in the record is
// changed.
VPLATFORM_RESULT fillData(VPLATFORM_INSTALL* install, const VPLATFORM_RESOURCES* resources)
{
    auto* dc = static_cast<VPLATFORM_DATACLASS*>(std::calloc(1, sizeof(VPLATFORM_DATACLASS)));
    if (!dc)
        return VPLATFORM_ERR_NO_MEMORY;
    dc->hHeap = install->hHeap;
    dc->unique = (resources->flags & VPLATFORM_RES_UNIQUE_IDS) != 0;
    // Starts the broker text as one zero byte, so it is a valid empty string even when no header
    // is found.
    dc->brokerText = static_cast<char*>(std::calloc(1, 1));
    if (!dc->brokerText) {
        freeDataClass(dc);
        return VPLATFORM_ERR_NO_MEMORY;
    }
    // A positive count with a null folder array is an argument error; null entries inside the
    // array are just skipped.
    if (resources->folderCount > 0 && !resources->folders) {
        freeDataClass(dc);
        return VPLATFORM_ERR_INVALID_ARG;
    }
    for (uint16_t i = 0; i < resources->folderCount; ++i) {
        const char* folder = resources->folders[i];
        if (!folder)
            continue;
        const VPLATFORM_RESULT rc = walkFolder(dc, folder, 0);
        if (rc != VPLATFORM_OK) {
            freeDataClass(dc);
            return rc;
        }
    }
    // A broker text the caller set beforehand is kept; the class's own text then stays reachable
    // only through vplatform_data_BrokerText.
    if (!install->pBrokerText)
        install->pBrokerText = dc->brokerText;
    install->pIDataStream = &vplatform_detail::kDataTable;
    install->hDataStream = nullptr;
    install->pDataClass = dc;
    return VPLATFORM_OK;
}

// Clears pBrokerText only when it points into the class about to be freed, so a caller's own text
// pointer survives.
void releaseData(VPLATFORM_INSTALL* install)
{
    VPLATFORM_DATACLASS* dc = install->pDataClass;
    if (dc && install->pBrokerText == dc->brokerText)
        install->pBrokerText = nullptr;
    freeDataClass(dc);
    install->pDataClass = nullptr;
    install->pIDataStream = nullptr;
    install->hDataStream = nullptr;
}

void releaseLog(VPLATFORM_INSTALL* install)
{
    install->pILog = nullptr;
    install->hLog = nullptr;
}

void releaseCritSec(VPLATFORM_INSTALL* install)
{
    install->pICritSec = nullptr;
    install->hCritSec = nullptr;
}

void releaseThreads(VPLATFORM_INSTALL* install)
{
    install->pIThread = nullptr;
    install->pISemaphore = nullptr;
}

void releaseHeap(VPLATFORM_INSTALL* install)
{
    install->pIHeap = nullptr;
    install->hHeap = nullptr;
}

// Safe order for undoing GetInterfaces: data is released while the heap table is still set, and
// each step only nulls fields or frees the data class.
void releaseAll(VPLATFORM_INSTALL* install)
{
    releaseLog(install);
    releaseData(install);
    releaseCritSec(install);
    releaseThreads(install);
    releaseHeap(install);
}

} // namespace

extern "C" {

// Rejects a resources record of another format before touching the install record.
VPLATFORM_RESULT vplatform_GetInterfaces(VPLATFORM_INSTALL* install, const VPLATFORM_RESOURCES* resources)
{
    if (!install || !resources)
        return VPLATFORM_ERR_INVALID_ARG;
    if (resources->fmtVersion != VPLATFORM_RESOURCES_VERSION)
        return VPLATFORM_ERR_RESOURCES_VERSION;

    install->pIHeap = &vplatform_detail::kHeapTable;
    install->hHeap = nullptr;
    // No critical-section table is offered, so its fields are cleared rather than left as the
    // caller set them.
    releaseCritSec(install); // none offered
    const VPLATFORM_RESULT rc = fillData(install, resources);
    if (rc != VPLATFORM_OK) {
        // After a failure every field this layer writes is nulled, so the engine sees no
        // half-filled record.
        releaseAll(install);
        return rc;
    }
    releaseLog(install); // none offered
    install->pIThread = &vplatform_detail::kThreadTable;
    install->pISemaphore = &vplatform_detail::kSemaphoreTable;
    return VPLATFORM_OK;
}

VPLATFORM_RESULT vplatform_ReleaseInterfaces(VPLATFORM_INSTALL* install)
{
    if (install)
        releaseAll(install);
    return VPLATFORM_OK;
}

// The header's example traced: base "ENU_Voice_22.dat", each byte before the dot mapped, giving
// twelve characters plus the terminator. A name with no dot is taken whole.
VPLATFORM_RESULT vplatform_BrokerId(const char* fileName, char* out, size_t outSize)
{
    if (!fileName)
        return VPLATFORM_ERR_NULL_NAME;
    if (!out || outSize == 0)
        return VPLATFORM_ERR_INVALID_ARG;
    const char* base = fileName;
    // Keeps the part after the last separator of either kind, so "a\b/C.dat" gives base "C.dat".
    for (const char* p = fileName; *p; ++p)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    size_t n = 0;
    for (const char* p = base; *p && *p != '.'; ++p) {
        // Keeps one byte for the terminator: for "B.x", outSize 2 yields "b", while outSize 1
        // fails before anything is written.
        if (n + 1 >= outSize)
            return VPLATFORM_ERR_INVALID_ARG;
        char c = *p;
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        else if (c == '_')
            c = '/';
        out[n++] = c;
    }
    out[n] = '\0';
    return VPLATFORM_OK;
}

const char* vplatform_data_BrokerText(const VPLATFORM_DATACLASS* dc)
{
    return dc ? dc->brokerText : nullptr;
}

// Counts by walking the list, so the cost grows with the number of files; a null class counts as
// empty.
size_t vplatform_data_FileCount(const VPLATFORM_DATACLASS* dc)
{
    size_t n = 0;
    for (const VPLATFORM_DATAFILE* f = dc ? dc->files : nullptr; f; f = f->next)
        ++n;
    return n;
}

// Each requested output may be null and is then not written; the strings returned stay owned by
// the class until it is released.
bool vplatform_data_File(const VPLATFORM_DATACLASS* dc, size_t index, const char** brokerId, const char** path,
                         uint32_t* refCount)
{
    const VPLATFORM_DATAFILE* f = dc ? dc->files : nullptr;
    // Steps index entries down the list; running off the end leaves f null and returns false.
    for (; f && index > 0; --index)
        f = f->next;
    if (!f)
        return false;
    if (brokerId)
        *brokerId = f->brokerId;
    if (path)
        *path = f->path;
    if (refCount)
        *refCount = f->refCount;
    return true;
}

} // extern "C"
