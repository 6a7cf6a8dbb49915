/*
 * Exposes the OCR engine through plain C entry points, all forwarding to a single Engine created
 * on first use. Status, result and version text is copied into the caller's fixed-size buffers,
 * cut to fit without splitting a UTF-8 character.
 */
#include "nelvoocr.h"

#include "ocrengine.h"

#include <tesseract/baseapi.h>

#include <cstdio>
#include <cstring>

namespace {

nelvo::ocr::Engine& engine()
{
    // A function-local static, built on the first call from any entry point; C++ makes that
    // construction thread-safe.
    static nelvo::ocr::Engine e;
    return e;
}

// Copies at most size-1 bytes, never cutting a UTF-8 sequence in two.
void copyUtf8(char* out, size_t size, const std::string& text)
{
    size_t n = std::min(text.size(), size - 1);
    if (n < text.size()) {
        // Steps back over continuation bytes (10xxxxxx) so the cut falls before a lead byte. For
        // example, "aé" (61 C3 A9) with size 3 gives n=2, text[2]=A9 drops n to 1, and only "a" is
        // copied.
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;
    }
    std::memcpy(out, text.data(), n);
    // Zero-fills the rest, so the text is always NUL-terminated and no old bytes remain.
    std::memset(out + n, 0, size - n);
}

} // namespace

extern "C" {

int nelvo_proc_init(const char* dataFolder, std::uint64_t languageMask)
{
    // A null folder becomes "", which makes init search only TESSDATA_PREFIX and the system
    // folders.
    return engine().init(dataFolder ? dataFolder : "", languageMask);
}

int nelvo_proc_set_ocr_language(std::uint64_t languageMask)
{
    return engine().setLanguage(languageMask);
}

int nelvo_proc_set_left_to_right(int leftToRight)
{
    return engine().setLeftToRight(leftToRight != 0);
}

void nelvo_proc_set_force_single_column(bool force)
{
    engine().setForceSingleColumn(force);
}

void nelvo_proc_get_force_single_column(bool* force)
{
    if (force)
        *force = engine().forceSingleColumn();
}

int nelvo_proc_start_with_bayer(const cv::Mat& image)
{
    return engine().start(image);
}

int nelvo_proc_get_status(char* status)
{
    if (!status)
        return NELVO_OCR_BAD_ARGUMENT;
    copyUtf8(status, kNelvoOcrStatusSize, engine().isOcring() ? "Ocring" : "Idle");
    return NELVO_OCR_OK;
}

int nelvo_proc_get_result(OcrLineRecord* record)
{
    if (!record)
        return NELVO_OCR_BAD_ARGUMENT;
    nelvo::ocr::Line line;
    // Returns 1 when no line is waiting, which differs from NELVO_OCR_BAD_ARGUMENT.
    if (!engine().takeLine(line))
        return 1;
    record->nReserved = 0;
    record->nParagraph = line.paragraph;
    copyUtf8(record->szLanguage, sizeof record->szLanguage, line.language);
    copyUtf8(record->szText, sizeof record->szText, line.text);
    return NELVO_OCR_OK;
}

void nelvo_proc_cancel()
{
    engine().cancel();
}

int nelvo_proc_get_version(char* version)
{
    if (!version)
        return NELVO_OCR_BAD_ARGUMENT;
    char text[64];
    // Gives the library version, then "T" and Tesseract's version, cut to 15 bytes below.
    std::snprintf(text, sizeof text, "%s T%s", NELVO_OCR_VERSION, tesseract::TessBaseAPI::Version());
    copyUtf8(version, kNelvoOcrVersionSize, text);
    return NELVO_OCR_OK;
}

int nelvo_proc_wait_ready(int timeoutMs)
{
    // Also false if end() ran during the wait.
    return engine().waitReady(timeoutMs) ? NELVO_OCR_OK : NELVO_OCR_NOT_INITIALISED;
}

void nelvo_proc_end()
{
    engine().end();
}

} // extern "C"
