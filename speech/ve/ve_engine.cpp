// Engine classes and instances, parameters, and the text-to-speech run.
#include "ve_internal.h"

#include <soxr.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <set>

namespace ve {

namespace {

// Salts for the handle checks: class and instance handles get different check values for the same
// address, so one kind is refused where the other is expected.
constexpr uintptr_t kClassCheck = 0x5645434Cu; // "VECL"
constexpr uintptr_t kInstanceCheck = 0x5645494Eu; // "VEIN"
// Longest stretch synthesised at once; bounds how long a stop waits for the synthesizer.
constexpr size_t kChunkBytes = 200;


// One per ve_ttsInitialize: the install record copied from the caller and the voices its broker
// text declares. It lives on the caller's heap.
struct SpeechClass
{
    VPLATFORM_INSTALL install; // copy of the tables and data the platform filled in
    std::vector<VoiceEntry> voices;
    // Instances opened on this class and not yet closed; ve_ttsUnInitialize refuses while this is
    // above zero.
    int openInstances = 0;
};

struct Params
{
    // Stays -1 until a voice parameter is set; speak refuses to run before then.
    int voice = -1; // index in the class's voices
    VoiceData data;
    // Index into the rate table: 0, 1 or 2, default 2 for 22050 Hz.
    uint16_t frequency = 2;
    uint16_t volume = VE_VOLUME_DEFAULT;
    uint16_t rate = VE_RATE_DEFAULT;
    uint16_t pitch = VE_PITCH_DEFAULT;
    // 1 delivers marks, 0 none.
    uint16_t marks = 1;
};

// Kept per instance: designing the filter costs more than a short sentence's resampling.
struct Resampler
{
    soxr_t soxr = nullptr;
    int inRate = 0;
    int outRate = 0;
    ~Resampler()
    {
        if (soxr)
            soxr_delete(soxr);
    }
    // Ready for a new text from inRate to outRate; null when no resampling is needed or possible.
    soxr_t prepare(int in, int out)
    {
        // Equal rates need no resampler: the result is null, and Output treats null as
        // pass-through.
        if (in == out)
            return nullptr;
        // With the same rates as last time, the existing filter is reset instead of designed
        // again.
        if (soxr && inRate == in && outRate == out) {
            soxr_clear(soxr);
            return soxr;
        }
        if (soxr)
            soxr_delete(soxr);
        soxr_error_t err = nullptr;
        soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
        io.flags |= SOXR_NO_DITHER; // the same text gives the same samples
        const soxr_quality_spec_t q = soxr_quality_spec(SOXR_MQ, 0);
        const soxr_runtime_spec_t rt = soxr_runtime_spec(1); // the synthesis thread is enough
        soxr = soxr_create(in, out, 1, &err, &io, &q, &rt);
        // A creation error drops any object, so failure shows as null. The next call with the same
        // rates tries again, because the cached object is null.
        if (err && soxr) {
            soxr_delete(soxr);
            soxr = nullptr;
        }
        inRate = in;
        outRate = out;
        return soxr;
    }
};

struct Instance
{
    // The class that opened this instance; its install record supplies the heap the instance lives
    // on.
    SpeechClass* cls;
    Resampler resampler; // used by the running text only
    std::mutex mutex; // guards params and output against parameter calls from other threads
    Params params;
    VE_OUTDEVINFO output{nullptr, nullptr};
    // Set by ve_ttsStop from any thread and cleared at the start of each run. The delivery and the
    // synthesis thread poll it.
    std::atomic<bool> stop{false};
    bool running = false; // under g_registryMutex
};

// Live handles; a handle is only used after it is found here.
std::mutex g_registryMutex;
// Lookup sets: a handle whose check value matches but whose object is no longer listed is still
// refused.
std::set<SpeechClass*> g_classes;
std::set<Instance*> g_instances;

uintptr_t checkOf(const void* p, uintptr_t salt)
{
    // The check value is the object's address XORed with the salt for its kind.
    return reinterpret_cast<uintptr_t>(p) ^ salt;
}

// Needs g_registryMutex.
VE_RESULT findClass(VE_HSAFE h, SpeechClass** out)
{
    if (!h.pHandleData)
        return VE_ERR_NULL_HANDLE;
    auto* c = static_cast<SpeechClass*>(h.pHandleData);
    // The check is compared before the set lookup, and neither step dereferences the pointer.
    if (h.u32Check != checkOf(c, kClassCheck) || !g_classes.count(c))
        return VE_ERR_BAD_HANDLE;
    *out = c;
    return VE_OK;
}

// Needs g_registryMutex.
VE_RESULT findInstance(VE_HSAFE h, Instance** out)
{
    if (!h.pHandleData)
        return VE_ERR_NULL_HANDLE;
    auto* i = static_cast<Instance*>(h.pHandleData);
    if (h.u32Check != checkOf(i, kInstanceCheck) || !g_instances.count(i))
        return VE_ERR_BAD_HANDLE;
    *out = i;
    return VE_OK;
}

// ASCII case-insensitive comparison of voice names (strcasecmp).
bool equalNoCase(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

int outputRate(uint16_t frequency)
{
    static const int kRates[] = {8000, 16000, 22050};
    // No range check here; applyParams keeps frequency between 0 and 2.
    return kRates[frequency];
}

// Checks every entry before any takes effect, so a refused list changes nothing.
VE_RESULT applyParams(Instance& inst, const VE_PARAM* params, uint16_t count)
{
    // Works on a copy: the live params change only at the end, in one assignment under inst.mutex.
    Params next;
    {
        std::lock_guard<std::mutex> lock(inst.mutex);
        next = inst.params;
    }
    for (uint16_t k = 0; k < count; ++k) {
        const VE_PARAM& p = params[k];
        // Read for every entry, but meaningful only for numeric ids.
        const uint16_t v = p.uValue.usValue;
        switch (p.eID) {
        case VE_PARAM_VOICE: {
            const char* name = p.uValue.szStringValue;
            // The name must end within its 128 bytes; an unterminated field is refused.
            if (memchr(name, '\0', sizeof p.uValue.szStringValue) == nullptr)
                return VE_ERR_INVALID_ARG;
            int found = -1;
            const auto& voices = inst.cls->voices;
            // The first case-insensitive match wins.
            for (size_t i = 0; i < voices.size() && found < 0; ++i)
                if (equalNoCase(voices[i].name, name))
                    found = static_cast<int>(i);
            if (found < 0)
                return VE_ERR_UNKNOWN_VOICE;
            // Voice data is loaded only on a change, so setting the current voice again costs
            // nothing. A load error leaves the params untouched.
            if (found != next.voice) {
                VoiceData data;
                const VE_RESULT rc = loadVoiceData(inst.cls->install, voices[found].dataId, data);
                if (rc != VE_OK)
                    return rc;
                next.voice = found;
                next.data = data;
            }
            break;
        }
        case VE_PARAM_FREQUENCY:
            // The values are unsigned, so for frequency, volume and marks only the upper bound can
            // fail.
            if (v > 2)
                return VE_ERR_PARAM_RANGE;
            next.frequency = v;
            break;
        case VE_PARAM_VOLUME:
            if (v > VE_VOLUME_MAX)
                return VE_ERR_PARAM_RANGE;
            next.volume = v;
            break;
        case VE_PARAM_SPEECHRATE:
            if (v < VE_RATE_MIN || v > VE_RATE_MAX)
                return VE_ERR_PARAM_RANGE;
            next.rate = v;
            break;
        case VE_PARAM_PITCH:
            if (v < VE_PITCH_MIN || v > VE_PITCH_MAX)
                return VE_ERR_PARAM_RANGE;
            next.pitch = v;
            break;
        case VE_PARAM_MARKS:
            if (v > 1)
                return VE_ERR_PARAM_RANGE;
            next.marks = v;
            break;
        default:
            // An unknown id refuses the whole list. Duplicate ids are allowed, and the later entry
            // wins because each one overwrites next.
            return VE_ERR_PARAM_ID;
        }
    }
    // A count of zero stores the copy unchanged.
    std::lock_guard<std::mutex> lock(inst.mutex);
    inst.params = next;
    return VE_OK;
}

// Hands PCM and marks to the caller's callback, one lent buffer at a time.
// Only the first block of a run (a quarter) and the last are shorter than the buffer lent.
class Delivery
{
public:
    Delivery(VE_HSAFE handle, const VE_OUTDEVINFO& out, std::atomic<bool>& stop)
        : m_handle(handle), m_out(out), m_stop(stop)
    {
    }

    void addMark(const VE_MRKINFO& mark) { m_marks.push_back(mark); }
    uint64_t samplesDelivered() const { return m_written; }
    VE_RESULT error() const { return m_error; }
    // Failed once the caller lent no usable buffer or a stop was asked for; push and finish then
    // hand over nothing more.
    bool failed() const { return m_error != VE_OK || m_stop.load(); }

    void message(uint32_t type)
    {
        VE_CALLBACKMSG msg{type, 0, nullptr};
        m_out.pfOutNotify(m_handle, m_out.pUserData, &msg);
    }

    // False once stopped or when the caller lends no buffer.
    bool push(const int16_t* samples, size_t count)
    {
        while (count > 0) {
            // With no buffer held, one is asked for first; the copy then fills it up to its
            // capacity.
            if (!m_lent && !request())
                return false;
            const size_t n = std::min(count, m_capacity - m_used);
            std::memcpy(m_pcm + m_used, samples, n * sizeof(int16_t));
            m_used += n;
            m_written += n;
            samples += n;
            count -= n;
            // After each copy, marks whose word starts before the samples delivered so far join
            // this block.
            attachMarks(m_written);
            // A full block goes back at once; a partly filled one waits for more samples or for
            // finish.
            if (m_used == m_capacity)
                done();
        }
        return !failed();
    }

    // The last block: whatever is held, and the marks not yet handed over.
    void finish()
    {
        if (failed())
            return;
        // With nothing held and no marks left, no empty block is sent. Marks still queued get a
        // fresh buffer, possibly with no samples, to carry them.
        if (!m_lent && (m_marks.empty() || !request()))
            return;
        // UINT64_MAX lets every remaining mark through, as far as the mark capacity allows.
        attachMarks(UINT64_MAX);
        done();
    }

private:
    bool request()
    {
        if (failed())
            return false;
        VE_OUTDATA data{};
        VE_CALLBACKMSG msg{VE_MSG_OUTBUFREQ, 0, &data};
        m_out.pfOutNotify(m_handle, m_out.pUserData, &msg);
        // A stop raised during the callback wins over the buffer just lent.
        if (m_stop.load())
            return false;
        // Less than one sample of room is an error that sticks and fails every later push.
        if (!data.pOutPcmBuf || data.cntPcmBufLen < sizeof(int16_t)) {
            m_error = VE_ERR_NO_OUTPUT;
            return false;
        }
        m_data = data;
        m_pcm = static_cast<int16_t*>(data.pOutPcmBuf);
        // Example: 8192 lent bytes hold 4096 samples, and the first block of a run fills only 1024
        // of them.
        m_capacity = data.cntPcmBufLen / sizeof(int16_t);
        // The first block goes out at a quarter of the buffer: speech starts sooner.
        if (m_written == 0 && m_capacity >= 4)
            m_capacity /= 4;
        // Mark room counts whole records, so 320 bytes hold 10. Without a list no marks go out.
        m_markCapacity = data.pMrkList ? data.cntMrkListLen / sizeof(VE_MRKINFO) : 0;
        m_used = 0;
        m_markCount = 0;
        m_lent = true;
        return true;
    }

    // Marks whose word starts before `limit` go with this block, as many as fit.
    void attachMarks(uint64_t limit)
    {
        // Marks that do not fit stay queued for the next block.
        while (!m_marks.empty() && m_marks.front().cntDestPos < limit && m_markCount < m_markCapacity) {
            m_data.pMrkList[m_markCount++] = m_marks.front();
            m_marks.pop_front();
        }
        if (m_markCapacity == 0) // nowhere to put them
            while (!m_marks.empty() && m_marks.front().cntDestPos < limit)
                m_marks.pop_front();
    }

    void done()
    {
        VE_OUTDATA data = m_data;
        // The done record reports the bytes filled and, unlike the request, a count of mark
        // records.
        data.cntPcmBufLen = static_cast<uint32_t>(m_used * sizeof(int16_t));
        data.cntMrkListLen = static_cast<uint32_t>(m_markCount);
        // Cleared before the callback, so the next push asks for a new buffer.
        m_lent = false;
        VE_CALLBACKMSG msg{VE_MSG_OUTBUFDONE, 0, &data};
        m_out.pfOutNotify(m_handle, m_out.pUserData, &msg);
    }

    VE_HSAFE m_handle;
    VE_OUTDEVINFO m_out;
    std::atomic<bool>& m_stop;
    std::deque<VE_MRKINFO> m_marks;
    VE_OUTDATA m_data{};
    int16_t* m_pcm = nullptr;
    size_t m_capacity = 0;
    size_t m_used = 0;
    size_t m_markCapacity = 0;
    size_t m_markCount = 0;
    bool m_lent = false;
    uint64_t m_written = 0;
    VE_RESULT m_error = VE_OK;
};

// Streams native-rate samples through the resampler and the volume into the delivery.
class Output
{
public:
    // The ratio maps native sample positions to output positions, for example 22050 / 16000 =
    // 1.378125.
    Output(Delivery& delivery, soxr_t soxr, int inRate, int outRate)
        : m_delivery(delivery), m_ratio(double(outRate) / inRate), m_soxr(soxr)
    {
    }
    // If resampling is needed but no resampler could be made, speak refuses with VE_ERR_NO_MEMORY.
    bool valid(int inRate, int outRate) const { return inRate == outRate || m_soxr; }
    double ratio() const { return m_ratio; }
    uint64_t inputSamples() const { return m_in; }
    void setGain(double gain) { m_gain = gain; }

    bool push(const int16_t* samples, size_t count)
    {
        // Counts native input samples, before resampling; speak uses this count to place each
        // chunk's marks.
        m_in += count;
        if (!m_soxr)
            return emit(samples, count);
        return process(samples, count);
    }

    // Drains the resampler's tail; without a resampler nothing is held back.
    bool flush() { return !m_soxr || process(nullptr, 0); }

private:
    bool process(const int16_t* samples, size_t count)
    {
        // null input drains the resampler
        for (;;) {
            size_t done = 0, made = 0;
            // Each call consumes `done` input samples and produces up to 4096 output samples.
            soxr_process(m_soxr, samples, count, &done, m_buffer, kBuffer, &made);
            if (made > 0 && !emit(m_buffer, made))
                return false;
            if (samples) {
                samples += done;
                count -= done;
                // When all input is taken and the output buffer is not full, nothing more waits
                // inside for now. A full buffer means another round.
                if (count == 0 && made < kBuffer)
                    return true;
            } else if (made == 0) {
                // Draining ends when a call produces nothing.
                return true;
            }
        }
    }

    bool emit(const int16_t* samples, size_t count)
    {
        // Unity gain passes the samples straight through without copying.
        if (m_gain == 1.0)
            return m_delivery.push(samples, count);
        while (count > 0) {
            const size_t n = std::min(count, kBuffer);
            for (size_t i = 0; i < n; ++i) {
                // Rounded and clamped: gain 1.5 turns 30000 into 45000, which is stored as 32767.
                const double v = std::lround(samples[i] * m_gain);
                m_scaled[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
            }
            if (!m_delivery.push(m_scaled, n))
                return false;
            samples += n;
            count -= n;
        }
        return true;
    }

    static constexpr size_t kBuffer = 4096;
    Delivery& m_delivery;
    double m_ratio;
    soxr_t m_soxr; // borrowed from the instance
    double m_gain = 1.0;
    uint64_t m_in = 0;
    int16_t m_buffer[kBuffer];
    int16_t m_scaled[kBuffer];
};

// What the synthesis thread hands to the calling thread, in order.
struct Item
{
    // For each chunk the synthesis thread sends Chunk, then Words and Samples as the synthesizer
    // yields them, and after all chunks Done. Failed comes just before Done when a chunk could not
    // be synthesised.
    enum Kind { Chunk, Words, Samples, Failed, Done };
    explicit Item(Kind k = Done) : kind(k) {}
    Kind kind;
    size_t begin = 0; // Chunk: its bytes in the prepared text
    size_t end = 0;
    double gain = 1.0;
    // Whether this chunk's Words items become marks, taken from the marks parameter at the chunk's
    // start.
    bool marks = true;
    std::vector<ChunkWord> words;
    std::vector<int16_t> samples;
};

// Flite runs on a platform thread while the calling thread resamples and hands
// the audio out, so that on a board with several cores the two overlap. Items
// pass through a queue bounded by two platform semaphores (filled and free
// slots), a few seconds of audio ahead at most.
class Producer
{
public:
    // Queue depth: at most 48 items wait before the synthesis thread blocks for a free slot.
    static constexpr uint32_t kSlots = 48;

    Producer(const VPLATFORM_INSTALL& install, Instance& inst, const Params& params, const PreparedText& prepared,
             const std::vector<std::pair<size_t, size_t>>& chunks)
        : m_install(install), m_inst(inst), m_params(params), m_prepared(prepared), m_chunks(chunks)
    {
    }

    ~Producer()
    {
        // A thread not yet joined is aborted and joined here, so it never outlives the references
        // it holds to speak's locals.
        if (m_thread) {
            abort();
            m_install.pIThread->pfJoin(m_thread);
            m_install.pIThread->pfObjClose(m_thread);
        }
        if (m_filled)
            m_install.pISemaphore->pfObjClose(m_filled);
        if (m_free)
            m_install.pISemaphore->pfObjClose(m_free);
    }

    bool start()
    {
        const VPLATFORM_SEMAPHORE_TABLE* sem = m_install.pISemaphore;
        const VPLATFORM_THREAD_TABLE* thr = m_install.pIThread;
        // filled starts at 0 and free at 48, both with a maximum of 48. On a failure the
        // destructor closes whatever was opened.
        if (sem->pfObjOpen(nullptr, m_install.hHeap, 0, kSlots, &m_filled) != VPLATFORM_OK ||
            sem->pfObjOpen(nullptr, m_install.hHeap, kSlots, kSlots, &m_free) != VPLATFORM_OK)
            return false;
        void* thread = nullptr;
        if (thr->pfObjOpen(nullptr, m_install.hHeap, &thread) != VPLATFORM_OK)
            return false;
        // Only a started thread is kept in m_thread, so otherwise join and the destructor do
        // nothing.
        if (thr->pfStart(thread, &Producer::run, this, 1024 * 1024) != VPLATFORM_OK) {
            thr->pfObjClose(thread);
            return false;
        }
        m_thread = thread;
        return true;
    }

    // Calling thread: the next item, waiting for it.
    Item pop()
    {
        // Blocks until the synthesis thread has queued an item; the mutex guards only the deque
        // itself.
        m_install.pISemaphore->pfAcquire(m_filled);
        Item item;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            item = std::move(m_items.front());
            m_items.pop_front();
        }
        // Each pop frees a slot, letting a blocked push go on.
        m_install.pISemaphore->pfRelease(m_free);
        return item;
    }

    // Any thread: the synthesis thread ends at its next step and sends Done.
    void abort()
    {
        // Only the first call releases a slot, so repeated aborts add no free slots.
        if (!m_abort.exchange(true))
            m_install.pISemaphore->pfRelease(m_free); // wakes it if it waits for a slot
    }

    void join()
    {
        if (!m_thread)
            return;
        m_install.pIThread->pfJoin(m_thread);
        m_install.pIThread->pfObjClose(m_thread);
        m_thread = nullptr;
    }

private:
    // Stops for an abort of this run or for ve_ttsStop on the instance.
    bool stopping() const { return m_abort.load() || m_inst.stop.load(); }

    // Synthesis thread. Waits for a free slot unless `last`.
    bool push(Item&& item, bool last = false)
    {
        // Failed and Done skip the wait, so they are queued even when every slot is taken or the
        // run is stopping.
        if (!last) {
            m_install.pISemaphore->pfAcquire(m_free);
            // Checked after the wait: the slot released by abort wakes the thread only to make it
            // quit.
            if (stopping())
                return false;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_items.push_back(std::move(item));
        }
        m_install.pISemaphore->pfRelease(m_filled);
        return true;
    }

    static void run(void* self) { static_cast<Producer*>(self)->synthesise(); }

    void synthesise()
    {
        // The synthesizer and the voice's own rate, pitch and gain come from the snapshot taken at
        // the start, so a voice change applies from the next text.
        const std::string& synthesizer = m_params.data.synthesizer;
        for (const auto& [begin, end] : m_chunks) {
            if (stopping())
                break;
            // Rate, pitch and volume follow changes made while a long text is read.
            Params now;
            {
                std::lock_guard<std::mutex> lock(m_inst.mutex);
                now = m_inst.params;
            }
            ChunkSettings settings;
            // Example: at 200 percent rate, a voice rate factor of 1 gives a stretch of 0.5, half
            // the duration. At 150 percent pitch, a factor of 1 becomes 1.5.
            settings.durationStretch = m_params.data.rate * 100.0 / now.rate;
            settings.pitchFactor = m_params.data.pitch * now.pitch / 100.0;
            Item chunk{Item::Chunk};
            chunk.begin = begin;
            chunk.end = end;
            // Volume is relative to the default 80: volume 100 gives 1.25 times the voice's gain,
            // and volume 40 gives half of it.
            chunk.gain = m_params.data.gain * now.volume / VE_VOLUME_DEFAULT;
            chunk.marks = now.marks != 0;
            if (!push(std::move(chunk)))
                break;

            ChunkSink sink;
            sink.words = [&](const std::vector<ChunkWord>& words) {
                Item item{Item::Words};
                item.words = words;
                // Queued like samples, but a refused push does not end the chunk here.
                push(std::move(item));
            };
            sink.samples = [&](const int16_t* samples, size_t count) {
                // Refuses samples once stopping; push also fails if a stop came while waiting for
                // a slot.
                if (stopping())
                    return false;
                Item item{Item::Samples};
                item.samples.assign(samples, samples + count);
                return push(std::move(item));
            };
            // Each chunk is synthesised from its byte range of the cleaned text.
            const std::string text = m_prepared.clean.substr(begin, end - begin);
            if (!synthesizeChunk(synthesizer, text, settings, sink)) {
                // A failed chunk ends synthesis, and Failed is sent ahead of Done.
                push(Item{Item::Failed}, true);
                break;
            }
        }
        // Done always goes last, even after an abort, so the pop loop in speak always ends.
        push(Item{Item::Done}, true);
    }

    const VPLATFORM_INSTALL& m_install;
    Instance& m_inst;
    const Params& m_params;
    const PreparedText& m_prepared;
    const std::vector<std::pair<size_t, size_t>>& m_chunks;
    void* m_thread = nullptr;
    void* m_filled = nullptr;
    void* m_free = nullptr;
    std::mutex m_mutex;
    std::deque<Item> m_items;
    std::atomic<bool> m_abort{false};
};

VE_RESULT speak(VE_HSAFE handle, Instance& inst, const VE_OUTDEVINFO& out, const VE_INTEXT& in)
{
    // Snapshot of the parameters: voice, synthesizer and output rate hold for the whole run.
    Params params;
    {
        std::lock_guard<std::mutex> lock(inst.mutex);
        params = inst.params;
    }
    if (params.voice < 0)
        return VE_ERR_UNKNOWN_VOICE;
    if (in.eTextFormat != VE_TEXTFORMAT_PLAIN)
        return VE_ERR_TEXT_FORMAT;
    if (in.cntTextLength > kMaxTextBytes)
        return VE_ERR_TOO_LARGE;
    if (in.cntTextLength > 0 && !in.szInText)
        return VE_ERR_INVALID_ARG;

    const char* text = static_cast<const char*>(in.szInText);
    size_t length = in.cntTextLength;
    // The text ends at its first NUL byte within the given length.
    if (const void* nul = length ? std::memchr(text, '\0', length) : nullptr)
        length = static_cast<size_t>(static_cast<const char*>(nul) - text);

    const int inRate = synthesizerRate(params.data.synthesizer);
    const int outRate = outputRate(params.frequency);
    // A synthesizer without a known native rate means bad voice data.
    if (inRate <= 0)
        return VE_ERR_VOICE_DATA;

    Delivery delivery(handle, out, inst.stop);
    // The resampler persists in the instance, and prepare resets it for this text.
    Output output(delivery, inst.resampler.prepare(inRate, outRate), inRate, outRate);
    if (!output.valid(inRate, outRate))
        return VE_ERR_NO_MEMORY;

    const PreparedText prepared = prepareText(text, length);
    const auto chunks = splitChunks(prepared.clean, kChunkBytes);
    // Nothing to synthesise counts as success, with no buffer requested between the begin and end
    // messages.
    if (chunks.empty())
        return VE_OK;
    Producer producer(inst.cls->install, inst, params, prepared, chunks);
    if (!producer.start())
        return VE_ERR_NO_MEMORY;

    VE_RESULT result = VE_OK;
    bool aborted = false;
    uint64_t chunkStart = 0;
    Item chunk{Item::Chunk};
    for (;;) {
        Item item = producer.pop();
        // Done is the only way out, so the synthesis thread has sent its last item before join.
        if (item.kind == Item::Done)
            break;
        // After an abort, items are popped and dropped; each pop frees a slot, so the thread can
        // reach its stop check.
        if (aborted)
            continue; // drain until the synthesis thread has ended
        switch (item.kind) {
        case Item::Chunk:
            // The native samples pushed so far mark where this chunk begins in the utterance.
            chunkStart = output.inputSamples();
            output.setGain(item.gain);
            chunk = std::move(item);
            break;
        case Item::Words: {
            if (!chunk.marks)
                break;
            const auto at = [&](double seconds) {
                // Worked case: native rate 16000, output 22050, a chunk starting at native sample
                // 16000 and a word at 0.5 s give 24000 native samples, times 1.378125, so output
                // sample 33075.
                const double native = double(chunkStart) + seconds * inRate;
                return static_cast<uint32_t>(std::llround(native * output.ratio()));
            };
            VE_MRKINFO sentence{};
            sentence.eMrkType = VE_MRK_SENTENCE;
            // prepared.origin maps bytes of the cleaned text back to input byte offsets. The
            // sentence mark spans the input from the origin of the chunk's first byte to that of
            // its last.
            sentence.cntSrcPos = prepared.origin[chunk.begin];
            sentence.cntSrcTextLen = prepared.origin[chunk.end - 1] + 1 - prepared.origin[chunk.begin];
            sentence.cntDestPos = at(0.0);
            delivery.addMark(sentence);
            for (const ChunkWord& w : item.words) {
                VE_MRKINFO mark{};
                mark.eMrkType = VE_MRK_WORD;
                const size_t first = chunk.begin + w.begin;
                // A word's source span likewise runs from the origin of its first byte to the
                // origin of its last byte, inclusive.
                const size_t lastByte = first + w.length - 1;
                mark.cntSrcPos = prepared.origin[first];
                mark.cntSrcTextLen = prepared.origin[lastByte] + 1 - prepared.origin[first];
                mark.cntDestPos = at(w.startSeconds);
                delivery.addMark(mark);
            }
            break;
        }
        case Item::Samples:
            // A refused push, from a stop or a missing buffer, ends delivery.
            if (!output.push(item.samples.data(), item.samples.size()))
                aborted = true;
            break;
        case Item::Failed:
            result = VE_ERR_SYNTHESIS;
            aborted = true;
            break;
        case Item::Done:
            break;
        }
        // A stop seen between items also aborts; abort wakes a thread that is waiting for a slot.
        if (!aborted && inst.stop.load())
            aborted = true;
        if (aborted)
            producer.abort();
    }
    // Joined before speak returns, since the thread reads speak's locals.
    producer.join();
    // The resampler's tail and the last block go out only after a clean run.
    if (!aborted && output.flush())
        delivery.finish();
    // A stop wins over every other result.
    if (inst.stop.load())
        return VE_ERR_STOPPED;
    return result != VE_OK ? result : delivery.error();
}

// Objects handed out as handles live on the caller's heap.
template <typename T>
T* createOnHeap(const VPLATFORM_INSTALL& install)
{
    void* memory = install.pIHeap->pfMalloc(install.hHeap, sizeof(T));
    // Placement new on the platform heap; when allocation fails the result is null and nothing is
    // constructed.
    return memory ? new (memory) T : nullptr;
}

// Destroys in place and returns the memory to the same heap that createOnHeap used.
template <typename T>
void destroyOnHeap(T* object, const VPLATFORM_INSTALL& install)
{
    // The install record may live inside the object itself.
    const VPLATFORM_HEAP_TABLE* heap = install.pIHeap;
    void* hHeap = install.hHeap;
    object->~T();
    heap->pfFree(hHeap, object);
}

} // namespace

} // namespace ve

using namespace ve;

extern "C" {

VE_RESULT ve_ttsInitialize(const VPLATFORM_INSTALL* install, VE_HSAFE* phSpeechClass)
{
    if (!install || !phSpeechClass)
        return VE_ERR_INVALID_ARG;
    // The handle is cleared first, so every failure leaves a null handle.
    phSpeechClass->pHandleData = nullptr;
    phSpeechClass->u32Check = 0;
    if (install->fmtVersion != VPLATFORM_INSTALL_VERSION)
        return VE_ERR_VERSION;
    // All five of these pointers are required; the heap handle and the broker text are used as
    // given.
    if (!install->pIHeap || !install->pIDataStream || !install->pDataClass || !install->pIThread ||
        !install->pISemaphore)
        return VE_ERR_INVALID_ARG;
    std::vector<VoiceEntry> voices = parseBrokerText(install->pBrokerText);
    // Voices are parsed before any allocation, so a class never exists without voices.
    if (voices.empty())
        return VE_ERR_NO_VOICES;

    auto* cls = createOnHeap<SpeechClass>(*install);
    if (!cls)
        return VE_ERR_NO_MEMORY;
    // The install record is copied, and later lookups use the copy rather than the caller's
    // record.
    cls->install = *install;
    cls->voices = std::move(voices);
    std::lock_guard<std::mutex> lock(g_registryMutex);
    g_classes.insert(cls);
    phSpeechClass->pHandleData = cls;
    phSpeechClass->u32Check = checkOf(cls, kClassCheck);
    return VE_OK;
}

VE_RESULT ve_ttsUnInitialize(VE_HSAFE hSpeechClass)
{
    SpeechClass* cls = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_registryMutex);
        const VE_RESULT rc = findClass(hSpeechClass, &cls);
        if (rc != VE_OK)
            return rc;
        // Refused while instances are open, since they use the class's heap and voices.
        if (cls->openInstances > 0)
            return VE_ERR_BUSY;
        // Removed from the set before destruction, so no later lookup can reach the freed object.
        g_classes.erase(cls);
    }
    destroyOnHeap(cls, cls->install);
    return VE_OK;
}

// The heap and log arguments are not used; the instance goes on the class's heap.
VE_RESULT ve_ttsOpen(VE_HSAFE hSpeechClass, void*, void*, VE_HSAFE* phTtsInst)
{
    if (!phTtsInst)
        return VE_ERR_INVALID_ARG;
    phTtsInst->pHandleData = nullptr;
    phTtsInst->u32Check = 0;
    std::lock_guard<std::mutex> lock(g_registryMutex);
    SpeechClass* cls = nullptr;
    const VE_RESULT rc = findClass(hSpeechClass, &cls);
    if (rc != VE_OK)
        return rc;
    auto* inst = createOnHeap<Instance>(cls->install);
    if (!inst)
        return VE_ERR_NO_MEMORY;
    inst->cls = cls;
    // Counted under the registry lock, matching the decrement in ve_ttsClose.
    ++cls->openInstances;
    g_instances.insert(inst);
    phTtsInst->pHandleData = inst;
    phTtsInst->u32Check = checkOf(inst, kInstanceCheck);
    return VE_OK;
}

VE_RESULT ve_ttsClose(VE_HSAFE hTtsInst)
{
    Instance* inst = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_registryMutex);
        const VE_RESULT rc = findInstance(hTtsInst, &inst);
        if (rc != VE_OK)
            return rc;
        // Refused while a text is being processed; the run must have returned first.
        if (inst->running)
            return VE_ERR_BUSY;
        g_instances.erase(inst);
        --inst->cls->openInstances;
    }
    destroyOnHeap(inst, inst->cls->install);
    return VE_OK;
}

VE_RESULT ve_ttsSetParamList(VE_HSAFE hTtsInst, VE_PARAM* pParams, uint16_t count)
{
    // Held throughout, so that no other thread can close the instance meanwhile.
    std::lock_guard<std::mutex> lock(g_registryMutex);
    Instance* inst = nullptr;
    const VE_RESULT rc = findInstance(hTtsInst, &inst);
    if (rc != VE_OK)
        return rc;
    // A null list with a count of 0 is allowed and changes nothing.
    if (!pParams && count > 0)
        return VE_ERR_INVALID_ARG;
    return applyParams(*inst, pParams, count);
}

VE_RESULT ve_ttsGetParamList(VE_HSAFE hTtsInst, VE_PARAM* pParams, uint16_t count)
{
    std::lock_guard<std::mutex> registry(g_registryMutex);
    Instance* inst = nullptr;
    const VE_RESULT rc = findInstance(hTtsInst, &inst);
    if (rc != VE_OK)
        return rc;
    if (!pParams && count > 0)
        return VE_ERR_INVALID_ARG;
    // Locks are taken registry first, then instance, as in ve_ttsSetOutDevice.
    std::lock_guard<std::mutex> lock(inst->mutex);
    const Params& p = inst->params;
    VE_RESULT result = VE_OK;
    for (uint16_t k = 0; k < count; ++k) {
        VE_PARAM& e = pParams[k];
        switch (e.eID) {
        case VE_PARAM_VOICE: {
            const std::string name = p.voice >= 0 ? inst->cls->voices[p.voice].name : std::string();
            std::memset(e.uValue.szStringValue, 0, sizeof e.uValue.szStringValue);
            // Truncated to 127 bytes and zero-filled; empty when no voice is set.
            std::strncpy(e.uValue.szStringValue, name.c_str(), sizeof e.uValue.szStringValue - 1);
            break;
        }
        case VE_PARAM_FREQUENCY: e.uValue.usValue = p.frequency; break;
        case VE_PARAM_VOLUME: e.uValue.usValue = p.volume; break;
        case VE_PARAM_SPEECHRATE: e.uValue.usValue = p.rate; break;
        case VE_PARAM_PITCH: e.uValue.usValue = p.pitch; break;
        case VE_PARAM_MARKS: e.uValue.usValue = p.marks; break;
        // An unknown id is reported, but the other entries are still filled.
        default: result = VE_ERR_PARAM_ID; break;
        }
    }
    return result;
}

VE_RESULT ve_ttsSetOutDevice(VE_HSAFE hTtsInst, const VE_OUTDEVINFO* pOutDevInfo)
{
    std::lock_guard<std::mutex> registry(g_registryMutex);
    Instance* inst = nullptr;
    const VE_RESULT rc = findInstance(hTtsInst, &inst);
    if (rc != VE_OK)
        return rc;
    if (!pOutDevInfo)
        return VE_ERR_INVALID_ARG;
    std::lock_guard<std::mutex> lock(inst->mutex);
    // A run already going keeps the output it copied at its start; this setting applies to the
    // next run.
    inst->output = *pOutDevInfo;
    return VE_OK;
}

VE_RESULT ve_ttsProcessText2Speech(VE_HSAFE hTtsInst, const VE_INTEXT* pInText)
{
    Instance* inst = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_registryMutex);
        const VE_RESULT rc = findInstance(hTtsInst, &inst);
        if (rc != VE_OK)
            return rc;
        // One run per instance at a time; a second call while one is running returns busy.
        if (inst->running)
            return VE_ERR_BUSY;
        inst->running = true;
        // Clears any stop left from before, so only a stop during this run ends it.
        inst->stop.store(false);
    }
    VE_OUTDEVINFO out;
    {
        std::lock_guard<std::mutex> lock(inst->mutex);
        out = inst->output;
    }
    VE_RESULT rc = VE_ERR_NO_OUTPUT;
    // Without a callback no message is sent, and the run fails with VE_ERR_NO_OUTPUT.
    if (out.pfOutNotify) {
        // Every run that reaches the caller ends with the end message, even a refused
        // one: a caller may be waiting for it.
        VE_CALLBACKMSG begin{VE_MSG_BEGINPROCESS, 0, nullptr};
        out.pfOutNotify(hTtsInst, out.pUserData, &begin);
        rc = pInText ? speak(hTtsInst, *inst, out, *pInText) : VE_ERR_INVALID_ARG;
        VE_CALLBACKMSG end{VE_MSG_ENDPROCESS, 0, nullptr};
        out.pfOutNotify(hTtsInst, out.pUserData, &end);
    }
    std::lock_guard<std::mutex> lock(g_registryMutex);
    // Cleared under the registry lock, so ve_ttsClose and ve_ttsStop see it consistently.
    inst->running = false;
    return rc;
}

VE_RESULT ve_ttsStop(VE_HSAFE hTtsInst)
{
    std::lock_guard<std::mutex> lock(g_registryMutex);
    Instance* inst = nullptr;
    const VE_RESULT rc = findInstance(hTtsInst, &inst);
    if (rc != VE_OK)
        return rc;
    // A stop with no run going does nothing yet still returns VE_OK; it does not carry over to the
    // next run.
    if (inst->running)
        inst->stop.store(true);
    return VE_OK;
}

const char* ve_ttsGetErrorString(VE_RESULT code)
{
    switch (code) {
    case VE_OK: return "no error";
    case VE_ERR_INVALID_ARG: return "invalid argument";
    case VE_ERR_NULL_HANDLE: return "null handle";
    case VE_ERR_BAD_HANDLE: return "invalid or closed handle";
    case VE_ERR_VERSION: return "install record of another format version";
    case VE_ERR_NO_MEMORY: return "out of memory";
    case VE_ERR_NO_VOICES: return "no voices in the language data";
    case VE_ERR_UNKNOWN_VOICE: return "unknown voice";
    case VE_ERR_VOICE_DATA: return "voice data missing or damaged";
    case VE_ERR_PARAM_ID: return "unknown parameter";
    case VE_ERR_PARAM_RANGE: return "parameter value out of range";
    case VE_ERR_BUSY: return "busy";
    case VE_ERR_NO_OUTPUT: return "no output device or buffer";
    case VE_ERR_TEXT_FORMAT: return "unsupported text format";
    case VE_ERR_SYNTHESIS: return "synthesis failed";
    case VE_ERR_STOPPED: return "stopped";
    case VE_ERR_TOO_LARGE: return "text too large";
    // Codes not listed give null rather than a string.
    default: return nullptr;
    }
}

VE_RESULT ve_ttsGetVoiceList(VE_HSAFE hSpeechClass, char* buffer, uint32_t size)
{
    std::lock_guard<std::mutex> lock(g_registryMutex);
    SpeechClass* cls = nullptr;
    const VE_RESULT rc = findClass(hSpeechClass, &cls);
    if (rc != VE_OK)
        return rc;
    if (!buffer || size == 0)
        return VE_ERR_INVALID_ARG;
    std::string list;
    for (const VoiceEntry& v : cls->voices)
        list += (list.empty() ? "" : "\n") + v.name;
    // At most size - 1 bytes are copied and the result is always terminated: size 4 turns "ab\ncd"
    // into "ab\n".
    std::strncpy(buffer, list.c_str(), size - 1);
    buffer[size - 1] = '\0';
    return VE_OK;
}

} // extern "C"
