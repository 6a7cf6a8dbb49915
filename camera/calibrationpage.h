#pragma once
// The printable calibration page of the focus check and the tray target
// pattern, as generated for the installed data (see tools/).
#include "simulatedcamera.h"

#include <opencv2/core.hpp>

namespace calibrationpage {

// Landscape 4:3, white, with a thick black main frame and nine sharp
// block patterns where the check looks for its patches.
cv::Mat makePage();
// How the reference capture was taken (simulated camera).
PagePlacement referencePlacement();
// The page area seen by the check's search window of a patch (0..8) when
// the page lies as in referencePlacement(): where blur hurts that patch.
cv::Rect patchWindowOnPage(int patch);
// The tray target as the 240 x 135 preview sees it.
cv::Mat makeTarget();

} // namespace calibrationpage
