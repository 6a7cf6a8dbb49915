#pragma once
// The second speech engine: the ve_tts calls and records its adapter uses.
// It synthesises with Flite, resamples to the asked rate and delivers PCM and
// word marks through the caller's output callback into buffers the caller lends.
// Memory and language data come through the platform services (vplatform.h).
//
// Language data. Every .hdr file (joined into the broker text by the platform
// services) declares voices, one block each:
//     [voice]
//     name = Sally          the name asked for with parameter 2 (at most 127 bytes)
//     language = eng
//     data = enu/sally/22   broker id of the voice's .dat file (a-z, 0-9, '/', '-')
// A .dat file starts with the line "NELVO-VE-VOICE 1", then "key = value" lines:
// synthesizer (cmu_us_slt, cmu_us_rms, cmu_us_awb or cmu_us_kal16), rate and
// pitch (factors of the voice's own, 0.25 to 4) and gain (0 to 4).
#include "vplatform.h"

#include <cstdint>

extern "C" {

typedef uint32_t VE_RESULT;

enum : uint32_t {
    VE_OK = 0,
    VE_ERR_INVALID_ARG = 0x80010001u,
    VE_ERR_NULL_HANDLE = 0x80010002u,
    VE_ERR_BAD_HANDLE = 0x80010003u,
    VE_ERR_VERSION = 0x80010004u,
    VE_ERR_NO_MEMORY = 0x80010005u,
    VE_ERR_NO_VOICES = 0x80010006u,
    VE_ERR_UNKNOWN_VOICE = 0x80010007u,
    VE_ERR_VOICE_DATA = 0x80010008u,
    VE_ERR_PARAM_ID = 0x80010009u,
    VE_ERR_PARAM_RANGE = 0x8001000Au,
    VE_ERR_BUSY = 0x8001000Bu,
    VE_ERR_NO_OUTPUT = 0x8001000Cu,
    VE_ERR_TEXT_FORMAT = 0x8001000Du,
    VE_ERR_SYNTHESIS = 0x8001000Eu,
    VE_ERR_STOPPED = 0x8001000Fu,
    VE_ERR_TOO_LARGE = 0x80010010u,
};

// Handles are two machine words: the object and a check value that must match it.
struct VE_HSAFE
{
    void* pHandleData;
    uintptr_t u32Check;
};

// Parameter ids and their values.
enum : uint32_t {
    VE_PARAM_VOICE = 2,       // string: voice name as the language headers declare it
    VE_PARAM_FREQUENCY = 7,   // 0 = 8000, 1 = 16000, 2 = 22050 Hz output
    VE_PARAM_VOLUME = 8,      // 0..100, default 80
    VE_PARAM_SPEECHRATE = 9,  // 50..400 percent of the voice's own rate, default 100
    VE_PARAM_PITCH = 10,      // 50..200 percent of the voice's own pitch, default 100
    VE_PARAM_MARKS = 19,      // 1 = word marks delivered, 0 = none
};

enum : uint16_t {
    VE_VOLUME_MIN = 0, VE_VOLUME_MAX = 100, VE_VOLUME_DEFAULT = 80,
    VE_RATE_MIN = 50, VE_RATE_MAX = 400, VE_RATE_DEFAULT = 100,
    VE_PITCH_MIN = 50, VE_PITCH_MAX = 200, VE_PITCH_DEFAULT = 100,
};

// One parameter list entry: the id, then 128 bytes holding a zero-terminated
// string or, in the first two bytes, an unsigned 16-bit number.
struct VE_PARAM
{
    uint32_t eID;
    union {
        char szStringValue[128];
        uint16_t usValue;
    } uValue;
};
static_assert(sizeof(VE_PARAM) == 132, "parameter entry is 132 bytes");

enum : uint32_t { VE_TEXTFORMAT_PLAIN = 0 };

struct VE_INTEXT
{
    uint32_t eTextFormat;
    uint32_t cntTextLength; // bytes
    const void* szInText;   // UTF-8
};

// Mark record (32 bytes); the first four fields are read by the callers.
enum : uint32_t { VE_MRK_SENTENCE = 1, VE_MRK_WORD = 2 };
struct VE_MRKINFO
{
    uint32_t eMrkType;
    uint32_t cntSrcPos;     // byte offset in the input text
    uint32_t cntSrcTextLen; // bytes
    uint32_t cntDestPos;    // first sample of the word, counted from the utterance's first sample
    uint32_t cntDestLen;    // samples
    uint32_t reserved[3];
};
static_assert(sizeof(VE_MRKINFO) == 32, "mark record is 32 bytes");

// Output-data record: lent buffers on a buffer request, filled sizes on buffer done.
// On a request cntMrkListLen is the mark buffer's size in bytes; on done, the
// number of mark records filled.
struct VE_OUTDATA
{
    uint32_t eAudioFormat;
    uint32_t cntPcmBufLen; // bytes
    void* pOutPcmBuf;
    uint32_t cntMrkListLen;
    VE_MRKINFO* pMrkList;
};

enum : uint32_t {
    VE_MSG_BEGINPROCESS = 1,
    VE_MSG_ENDPROCESS = 2,
    VE_MSG_OUTBUFREQ = 8,
    VE_MSG_OUTBUFDONE = 16,
};

struct VE_CALLBACKMSG
{
    uint32_t eMessage;
    uint32_t lValue;
    void* pParam; // VE_OUTDATA* for buffer messages, else null
};

typedef VE_RESULT (*VE_CBOUTNOTIFY)(VE_HSAFE hTtsInst, void* pUserData, VE_CALLBACKMSG* pcbMessage);

struct VE_OUTDEVINFO
{
    void* pUserData;
    VE_CBOUTNOTIFY pfOutNotify;
};

VE_RESULT ve_ttsInitialize(const VPLATFORM_INSTALL* pInstall, VE_HSAFE* phSpeechClass);
VE_RESULT ve_ttsUnInitialize(VE_HSAFE hSpeechClass);
VE_RESULT ve_ttsOpen(VE_HSAFE hSpeechClass, void* hHeap, void* hLog, VE_HSAFE* phTtsInst);
VE_RESULT ve_ttsClose(VE_HSAFE hTtsInst);
VE_RESULT ve_ttsSetParamList(VE_HSAFE hTtsInst, VE_PARAM* pParams, uint16_t count);
VE_RESULT ve_ttsGetParamList(VE_HSAFE hTtsInst, VE_PARAM* pParams, uint16_t count);
VE_RESULT ve_ttsSetOutDevice(VE_HSAFE hTtsInst, const VE_OUTDEVINFO* pOutDevInfo);
// Returns when all audio has been delivered or a stop was asked for; the
// callback runs in the calling thread meanwhile.
VE_RESULT ve_ttsProcessText2Speech(VE_HSAFE hTtsInst, const VE_INTEXT* pInText);
// Any thread: a running ve_ttsProcessText2Speech returns soon after.
VE_RESULT ve_ttsStop(VE_HSAFE hTtsInst);
const char* ve_ttsGetErrorString(VE_RESULT code);

// Voice names the class's language headers declare, separated by '\n'
// (written into a buffer of `size` bytes, truncated there).
VE_RESULT ve_ttsGetVoiceList(VE_HSAFE hSpeechClass, char* buffer, uint32_t size);

} // extern "C"

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(VE_CALLBACKMSG, pParam) == 8, "callback message layout");
static_assert(offsetof(VE_OUTDATA, pOutPcmBuf) == 8 && offsetof(VE_OUTDATA, pMrkList) == 16, "output record layout");
#endif
