/*
 * Puts the kernel's V4L2 calls, poll(2) and libgpiod behind the VideoDevice and CameraGpio
 * interfaces, and keeps a process-wide default pair. ioctl and waitFrame retry when a signal
 * interrupts them, so EINTR never reaches the caller as a failure. GpiodCameraGpio opens the first
 * GPIO chip (under the root prefix) once in setup, keeps the flash and light lines, and runs setup
 * and writes under one mutex. Its destructor releases whatever was obtained. The defaults hand out
 * the installed hardware, or else a fresh real device, so the installation must come first.
 */
#include "videodevice.h"

#include "paths.h"

#include <QDebug>
#include <fcntl.h>
#include <gpiod.h>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

int V4l2Device::open(const char* path, int flags) { return ::open(path, flags); }
int V4l2Device::close(int fd) { return ::close(fd); }

// Repeats the call for as long as a signal interrupts it; any other failure returns -1 with errno
// left as the kernel set it.
int V4l2Device::ioctl(int fd, unsigned long request, void* arg)
{
    int r;
    do
        r = ::ioctl(fd, request, arg);
    while (r == -1 && errno == EINTR);
    return r;
}

void* V4l2Device::mmap(size_t length, int prot, int flags, int fd, off_t offset)
{
    return ::mmap(nullptr, length, prot, flags, fd, offset);
}

int V4l2Device::munmap(void* addr, size_t length) { return ::munmap(addr, length); }

int V4l2Device::waitFrame(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    int r;
    do
        r = ::poll(&p, 1, timeoutMs);
    while (r == -1 && errno == EINTR);
    // poll watches a single descriptor, so any positive count means that descriptor is ready; a
    // timeout gives 0.
    return r < 0 ? -1 : r == 0 ? 0 : 1;
}

struct GpiodCameraGpio::Lines
{
    std::mutex mutex;
    gpiod_chip* chip = nullptr;
    gpiod_line* flash = nullptr;
    gpiod_line* light = nullptr;
};

GpiodCameraGpio::GpiodCameraGpio() : m_lines(std::make_unique<Lines>()) {}

GpiodCameraGpio::~GpiodCameraGpio()
{
    if (m_lines->flash)
        gpiod_line_release(m_lines->flash);
    if (m_lines->light)
        gpiod_line_release(m_lines->light);
    if (m_lines->chip)
        gpiod_chip_close(m_lines->chip);
}

// Any pin other than 21 or 25 has no line and gives -1.
int GpiodCameraGpio::bcmLine(int wiringPiPin)
{
    switch (wiringPiPin) {
    case 21: return 5;
    case 25: return 26;
    default: return -1;
    }
}

bool GpiodCameraGpio::setup()
{
    std::lock_guard<std::mutex> lock(m_lines->mutex);
    // A later call does not retry: it only reports whether both lines were obtained the first time
    // the chip was opened.
    if (m_lines->chip)
        return m_lines->flash && m_lines->light;
    m_lines->chip = gpiod_chip_open(nelvo::path("/dev/gpiochip0").c_str());
    if (!m_lines->chip) {
        qWarning() << "GPIO chip not available";
        return false;
    }
    // Each line is requested as an output that starts low; a missing line is logged and becomes
    // null, so setup returns false.
    auto request = [&](int bcm) -> gpiod_line* {
        gpiod_line* line = gpiod_chip_get_line(m_lines->chip, bcm);
        if (line && gpiod_line_request_output(line, "nelvo", 0) == 0)
            return line;
        qWarning() << "GPIO line not available" << bcm;
        return nullptr;
    };
    m_lines->flash = request(5);
    m_lines->light = request(26);
    return m_lines->flash && m_lines->light;
}

void GpiodCameraGpio::write(int wiringPiPin, bool high)
{
    std::lock_guard<std::mutex> lock(m_lines->mutex);
    // Writes to other pins, or to lines that setup could not obtain, are silently dropped.
    gpiod_line* line = wiringPiPin == 21 ? m_lines->flash : wiringPiPin == 25 ? m_lines->light : nullptr;
    if (line)
        gpiod_line_set_value(line, high ? 1 : 0);
}

namespace {
std::mutex g_defaultMutex;
std::shared_ptr<VideoDevice> g_device;
std::shared_ptr<CameraGpio> g_gpio;
} // namespace

void setDefaultCameraHardware(std::shared_ptr<VideoDevice> device, std::shared_ptr<CameraGpio> gpio)
{
    std::lock_guard<std::mutex> lock(g_defaultMutex);
    g_device = std::move(device);
    g_gpio = std::move(gpio);
}

std::shared_ptr<VideoDevice> defaultVideoDevice()
{
    std::lock_guard<std::mutex> lock(g_defaultMutex);
    // With nothing installed, every call creates a new V4l2Device rather than sharing one.
    return g_device ? g_device : std::make_shared<V4l2Device>();
}

std::shared_ptr<CameraGpio> defaultCameraGpio()
{
    std::lock_guard<std::mutex> lock(g_defaultMutex);
    return g_gpio ? g_gpio : std::make_shared<GpiodCameraGpio>();
}
