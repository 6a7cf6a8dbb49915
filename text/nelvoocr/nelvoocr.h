#pragma once
// libNelvoOcr: page recognition for the reading program. Plain functions so
// that the program imports them by name; recognition runs on the library's
// own thread and none of these calls waits for it.
#include <cstddef>
#include <cstdint>

namespace cv {
class Mat;
}

// One recognised line, 2080 bytes, little-endian.
struct OcrLineRecord
{
    std::int32_t nReserved;  // not read by the program
    std::int32_t nParagraph; // changes exactly where a new paragraph begins
    char szLanguage[16];     // device language code of the line, NUL-terminated
    char szText[2056];       // UTF-8, NUL-terminated
};
static_assert(sizeof(OcrLineRecord) == 2080, "OcrLineRecord layout");
static_assert(offsetof(OcrLineRecord, nParagraph) == 4, "OcrLineRecord layout");
static_assert(offsetof(OcrLineRecord, szLanguage) == 8, "OcrLineRecord layout");
static_assert(offsetof(OcrLineRecord, szText) == 24, "OcrLineRecord layout");

inline constexpr std::size_t kNelvoOcrStatusSize = 68;
inline constexpr std::size_t kNelvoOcrVersionSize = 16;

// Result codes; 0 is success.
enum NelvoOcrResult : int {
    NELVO_OCR_OK = 0,
    NELVO_OCR_NOT_INITIALISED = 1,
    NELVO_OCR_BAD_IMAGE = 2,
    NELVO_OCR_BUSY = 3,
    NELVO_OCR_NO_LANGUAGE = 4,
    NELVO_OCR_BAD_ARGUMENT = 5,
};

extern "C" {

// dataFolder may hold "tessdata/"; otherwise the system's recognition data is used.
int nelvo_proc_init(const char* dataFolder, std::uint64_t languageMask);
// Refused (non-zero, nothing changes) when no language of the mask is installed.
int nelvo_proc_set_ocr_language(std::uint64_t languageMask);
int nelvo_proc_set_left_to_right(int leftToRight);
void nelvo_proc_set_force_single_column(bool force);
void nelvo_proc_get_force_single_column(bool* force);
// An 8-bit RGGB mosaic from the camera, or a grey or colour picture.
int nelvo_proc_start_with_bayer(const cv::Mat& image);
// Writes "Idle" or "Ocring" into a buffer of kNelvoOcrStatusSize bytes.
int nelvo_proc_get_status(char* status);
// 0 and one line while a line is waiting; non-zero otherwise.
int nelvo_proc_get_result(OcrLineRecord* record);
// Returns with the status "Idle"; the running page is dropped.
void nelvo_proc_cancel();
// Writes the version into a buffer of kNelvoOcrVersionSize bytes.
int nelvo_proc_get_version(char* version);
void nelvo_proc_end();
// Not used by the reading program: waits up to timeoutMs until the languages
// last set are loaded, so that a measurement does not count loading.
int nelvo_proc_wait_ready(int timeoutMs);
}
