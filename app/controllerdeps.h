#pragma once
// The classes the controller drives, from the folders that build them. A class
// whose folder does not provide it yet leaves its part of the controller inert
// (no OCR, no device I/O, no second engine) rather than breaking the build.
#include "espeaktts.h"
#include "nelvotts.h"
#include "ttsaudiolayer.h"

#if __has_include("ocrhandler.h")
#include "ocrhandler.h"
#define NELVO_HAVE_OCR 1
#else
#define NELVO_HAVE_OCR 0
#endif

#if __has_include("hwhandler.h")
#include "hwhandler.h"
#define NELVO_HAVE_HW 1
#else
#define NELVO_HAVE_HW 0
#endif

#if __has_include("cerencetts.h") && __has_include("ve.h")
#include "cerencetts.h"
#define NELVO_HAVE_CERENCE 1
#else
#define NELVO_HAVE_CERENCE 0
#endif

#if __has_include("kbdinputinjector.h")
#include "kbdinputinjector.h"
#define NELVO_HAVE_INJECTOR 1
#else
#define NELVO_HAVE_INJECTOR 0
#endif

#if !NELVO_HAVE_CERENCE
// A Cerence voice while that engine is not built: an engine that did not come
// up, as an unavailable engine would be. It says nothing.
class UnavailableTts : public NelvoTts
{
public:
    UnavailableTts(QObject* parent, TtsAudioLayer** layer) : NelvoTts(parent, layer) { m_bInitialized = false; }
    void say(const QString&, int) override {}
    void stop() override {}
    void setSpeechRate(int) override {}
    int getSpeechRate() override { return -1; }
    void setVolume(int) override {}
    int getVolume() override { return -1; }
    void setPitch(int) override {}
    int getPitch() override { return -1; }
};
#endif
