// host_video_quality: the run's graphics-preset state that the live display apply reports to: the
// decision of this start, the settings keys and presets the game governs, whether it offers
// presets, and a pending edit. Start-up fills it; part of the host_video module. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/config/game_config.h"
#include "runtime/config/quality_engine.h"

struct HostVideoQuality {
    psxq::Decision quality;                          // the preset decision of this run
    std::vector<std::string> keys;                   // settings keys the game's presets govern
    std::vector<VelmorathV4::QualityPreset> presets; // the game's presets
    bool offered = false;                            // the game offers presets
    int32_t edit = 0;                                // pending edit kind (psxq::Edit), 0 none
};

// The one quality record; host_video_reset() clears it.
HostVideoQuality &host_video_quality();
