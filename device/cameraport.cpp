/*
 * Picks the camera for each new device handler. A set factory is tried first under a shared mutex,
 * and NelvoCameraPort is used when there is no factory or it returns null.
 */
#include "cameraport.h"

#include "nelvocameraport.h"

#include <mutex>

namespace nelvo::device {
namespace {
std::mutex g_mutex;
CameraFactory g_factory;
} // namespace

std::unique_ptr<CameraPort> makeCameraPort()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_factory) {
        if (auto camera = g_factory())
            return camera;
    }
    return std::make_unique<NelvoCameraPort>();
}

void setCameraFactory(CameraFactory factory)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_factory = std::move(factory);
}

} // namespace nelvo::device
