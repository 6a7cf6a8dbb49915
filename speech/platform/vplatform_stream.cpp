/*
 * Implements the data-stream table over C stdio: each handle is a heap Stream holding a FILE and
 * whether the engine opened it for writing. Open routes a name by its shape: write modes open the
 * path directly, URL schemes are refused, audio names are copied to a temporary file, dot-less
 * names are looked up as broker ids, and anything else opens as a path. The other functions check
 * the handle, then map onto fread, fseek, ftell, ferror and fwrite. Close frees the handle and
 * must be its last use.
 */
#include "vplatform_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Stream
{
    FILE* file;
    bool local; // opened for writing by the engine itself
};

bool startsWith(const char* s, const char* prefix)
{
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Turns a fopen result into a handle: a null file reports an open error, and if the handle cannot
// be allocated the file is closed so it does not leak.
VPLATFORM_RESULT wrap(FILE* f, bool local, void** out)
{
    if (!f)
        return VPLATFORM_ERR_OPEN;
    auto* s = static_cast<Stream*>(std::malloc(sizeof(Stream)));
    if (!s) {
        std::fclose(f);
        return VPLATFORM_ERR_NO_MEMORY;
    }
    s->file = f;
    s->local = local;
    *out = s;
    return VPLATFORM_OK;
}

// An audio stream names a file after its "type:" prefix. The engine reads a
// private copy, so the caller's file may change or go away meanwhile; the copy
// is an anonymous temporary that disappears with the stream.
VPLATFORM_RESULT openAudio(const char* name, void** out)
{
    const char* colon = std::strchr(name, ':');
    // Only reached for names containing ':', so colon is never null; a type prefix longer than 31
    // bytes is refused.
    if (colon - name > 31)
        return VPLATFORM_ERR_INVALID_ARG;
    FILE* src = std::fopen(colon + 1, "rb");
    if (!src)
        return VPLATFORM_ERR_OPEN;
    FILE* copy = std::tmpfile();
    if (!copy) {
        std::fclose(src);
        return VPLATFORM_ERR_OPEN;
    }
    char buffer[8192];
    VPLATFORM_RESULT rc = VPLATFORM_OK;
    for (;;) {
        // Copies in 8 KiB blocks; a block shorter than the buffer means end of file or a read
        // error, told apart by ferror.
        const size_t got = std::fread(buffer, 1, sizeof buffer, src);
        if (got > 0 && std::fwrite(buffer, 1, got, copy) != got) {
            rc = VPLATFORM_ERR_READ;
            break;
        }
        if (got < sizeof buffer) {
            if (std::ferror(src))
                rc = VPLATFORM_ERR_READ;
            break;
        }
    }
    std::fclose(src);
    // The copy is flushed and rewound so the engine's first read starts at its beginning.
    if (rc == VPLATFORM_OK && (std::fflush(copy) != 0 || std::fseek(copy, 0, SEEK_SET) != 0))
        rc = VPLATFORM_ERR_READ;
    if (rc != VPLATFORM_OK) {
        std::fclose(copy);
        return rc;
    }
    return wrap(copy, false, out);
}

// Turns both a null handle and a handle without a file into null, which each caller reports in its
// own way.
Stream* asStream(void* stream)
{
    auto* s = static_cast<Stream*>(stream);
    return s && s->file ? s : nullptr;
}

} // namespace

extern "C" {

// The heap handle is ignored. The output is nulled first so every failure leaves it null.
VPLATFORM_RESULT vplatform_datastream_Open(VPLATFORM_DATACLASS* dataClass, void*, const char* name, const char* mode,
                                           void** outStream)
{
    if (!name || !dataClass || !mode || !outStream)
        return VPLATFORM_ERR_INVALID_ARG;
    *outStream = nullptr;
    // Any mode not starting with 'r' opens the name as a path and marks the stream local, the only
    // kind Write accepts.
    if (mode[0] != 'r')
        return wrap(std::fopen(name, mode), true, outStream);
    if (startsWith(name, "http://") || startsWith(name, "ftp://") || startsWith(name, "https://") ||
        startsWith(name, "file://"))
        return VPLATFORM_ERR_NO_URL_CLASS;
    const bool hasDot = std::strchr(name, '.') != nullptr;
    if (hasDot && std::strchr(name, ':') && std::strstr(name, "audio/"))
        return openAudio(name, outStream);
    // A name without a dot is taken as a broker id and opens the first matching data file
    // read-only in binary mode, whatever mode was asked.
    if (!hasDot) {
        for (const VPLATFORM_DATAFILE* f = dataClass->files; f; f = f->next)
            if (std::strcmp(f->brokerId, name) == 0)
                return wrap(std::fopen(f->path, "rb"), false, outStream);
        return VPLATFORM_ERR_NOT_FOUND;
    }
    return wrap(std::fopen(name, mode), false, outStream);
}

VPLATFORM_RESULT vplatform_datastream_Close(void* stream)
{
    auto* s = static_cast<Stream*>(stream);
    if (!s)
        return VPLATFORM_ERR_NULL_HANDLE;
    // The handle is freed even when fclose fails, so the caller must not close it again.
    const int rc = s->file ? std::fclose(s->file) : 0;
    std::free(s);
    return rc == 0 ? VPLATFORM_OK : VPLATFORM_ERR_CLOSE;
}

long vplatform_datastream_Read(void* buffer, size_t size, size_t count, void* stream)
{
    Stream* s = asStream(stream);
    if (!s || !buffer)
        return -1;
    if (size == 0 || count == 0)
        return 0;
    // fread counts whole items: with size 4 and 10 bytes left, 2 items are read and the last 2
    // bytes are not counted.
    const size_t got = std::fread(buffer, size, count, s->file);
    if (got == 0 && std::ferror(s->file))
        return -1;
    return static_cast<long>(got);
}

VPLATFORM_RESULT vplatform_datastream_Seek(void* stream, long offset, int origin, int direction)
{
    Stream* s = asStream(stream);
    if (!s)
        return VPLATFORM_ERR_NULL_HANDLE;
    int whence;
    switch (origin) {
    case 0: whence = SEEK_SET; break;
    case 1: whence = SEEK_CUR; break;
    case 2: whence = SEEK_END; break;
    default: return VPLATFORM_ERR_INVALID_ARG;
    }
    // The offset must be non-negative and direction gives its sign: offset 100 with direction -1
    // from origin 2 seeks to 100 bytes before the end.
    if (offset < 0)
        return VPLATFORM_ERR_SEEK;
    const long step = direction < 0 ? -offset : offset;
    return std::fseek(s->file, step, whence) == 0 ? VPLATFORM_OK : VPLATFORM_ERR_SEEK;
}

size_t vplatform_datastream_GetSize(void* stream)
{
    Stream* s = asStream(stream);
    if (!s)
        return 0;
    // Measures by seeking to the end and back, so the read position is kept; any failure gives 0,
    // the same as an empty file.
    const long here = std::ftell(s->file);
    if (here < 0 || std::fseek(s->file, 0, SEEK_END) != 0)
        return 0;
    const long end = std::ftell(s->file);
    std::fseek(s->file, here, SEEK_SET);
    return end < 0 ? 0 : static_cast<size_t>(end);
}

VPLATFORM_RESULT vplatform_datastream_Error(void* stream)
{
    Stream* s = asStream(stream);
    if (!s)
        return VPLATFORM_ERR_NULL_HANDLE;
    return std::ferror(s->file) ? VPLATFORM_ERR_READ : VPLATFORM_OK;
}

uint32_t vplatform_datastream_Write(const void* buffer, size_t size, size_t count, void* stream)
{
    Stream* s = asStream(stream);
    // Returns the not-supported code in place of an item count for any stream Open did not mark
    // local.
    if (!s || !s->local)
        return VPLATFORM_ERR_NOT_SUPPORTED;
    if (!buffer)
        return 0;
    return static_cast<uint32_t>(std::fwrite(buffer, size, count, s->file));
}

} // extern "C"

const VPLATFORM_DATA_TABLE vplatform_detail::kDataTable = {
    vplatform_datastream_Open,  vplatform_datastream_Close, vplatform_datastream_Read,  vplatform_datastream_Seek,
    vplatform_datastream_GetSize, vplatform_datastream_Error, vplatform_datastream_Write,
};
