/*
 * Implements the two exposure adjustments that do more than forward to the owned NelvoCamera.
 */
#include "nelvocameraport.h"

#include <QDebug>
#include <algorithm>

namespace nelvo::device {

NelvoCameraPort::NelvoCameraPort() : m_camera(std::make_unique<NelvoCamera>()) {}

NelvoCameraPort::NelvoCameraPort(std::unique_ptr<NelvoCamera> camera) : m_camera(std::move(camera)) {}

bool NelvoCameraPort::ChangeCameraExposure(int delta)
{
    const int value = m_camera->getExposure();
    qDebug() << "Exposure = " << value;
    // Auto exposure is switched off first, then the current value plus delta is written; true only
    // when setExposure returns 0.
    m_camera->setAutoExposure(false);
    return m_camera->setExposure(value + delta) == 0;
}

bool NelvoCameraPort::ChangeCameraExposureStep(int delta)
{
    // Kept within 1 and the camera's maximum: step 2 with delta -5 becomes 1.
    const float step = std::clamp(m_camera->getExposureStep() + static_cast<float>(delta), 1.0f,
                                  static_cast<float>(m_camera->maxExposure()));
    m_camera->setExposureStep(step);
    m_camera->setEffectiveExposure(m_camera->exposure());
    return true;
}

} // namespace nelvo::device
