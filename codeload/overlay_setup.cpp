// overlay_setup: placeholder job; the worker times itself as the launch stage "overlay_worker".
#include "codeload/overlay_setup.h"

#include "codeload/overlay_loader.h"
#include "platform/launch_timing.h"

void overlay_setup_job(const OverlayWorkerSettings &settings)
{
    VelmorathV4::HostLaunchTimingScope scope(VelmorathV4::overlay_worker, nullptr, nullptr);
    overlay_loader_init(settings.codegen_config_hash);
    scope.record().ok = 1;
}
