#pragma once
// The seam under the camera's kernel calls. The capture code talks V4L2
// through this interface only, so the simulated camera can stand in for
// "/dev/video0" (and its GPIO lines) without the capture code knowing.
#include <cstddef>
#include <memory>
#include <sys/types.h>

class VideoDevice
{
public:
    virtual ~VideoDevice() = default;
    // Like open(2), close(2), ioctl(2), mmap(2), munmap(2): -1 / MAP_FAILED
    // with errno set on failure.
    virtual int open(const char* path, int flags) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual void* mmap(size_t length, int prot, int flags, int fd, off_t offset) = 0;
    virtual int munmap(void* addr, size_t length) = 0;
    // Waits until a filled buffer can be dequeued, like poll(2) for input:
    // 1 ready, 0 timed out, -1 error.
    virtual int waitFrame(int fd, int timeoutMs) = 0;
};

// The kernel's own calls.
class V4l2Device : public VideoDevice
{
public:
    int open(const char* path, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    void* mmap(size_t length, int prot, int flags, int fd, off_t offset) override;
    int munmap(void* addr, size_t length) override;
    int waitFrame(int fd, int timeoutMs) override;
};

// The flash and light LEDs, numbered as wiringPi pins (21 flash, 25 light).
class CameraGpio
{
public:
    virtual ~CameraGpio() = default;
    // Makes both pins outputs; false when the lines cannot be had.
    virtual bool setup() = 0;
    // Any thread.
    virtual void write(int wiringPiPin, bool high) = 0;
};

// libgpiod on the kernel's GPIO character device; wiringPi 21 and 25 are
// BCM lines 5 and 26 of the first chip.
class GpiodCameraGpio : public CameraGpio
{
public:
    GpiodCameraGpio();
    ~GpiodCameraGpio() override;
    bool setup() override;
    void write(int wiringPiPin, bool high) override;

    static int bcmLine(int wiringPiPin);

private:
    struct Lines;
    std::unique_ptr<Lines> m_lines;
};

// What a camera constructed without explicit hardware uses: the real
// device unless a simulation was installed first (Nelvo --simulate).
// Install before the camera's owner is constructed.
void setDefaultCameraHardware(std::shared_ptr<VideoDevice> device, std::shared_ptr<CameraGpio> gpio);
std::shared_ptr<VideoDevice> defaultVideoDevice();
std::shared_ptr<CameraGpio> defaultCameraGpio();
