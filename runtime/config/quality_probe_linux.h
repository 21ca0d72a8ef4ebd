// quality_probe_linux: the Linux host probe with its file-system roots as parameters, so that
// tests can hand it a made-up /proc and /sys/class/drm. Private to runtime/config.
#pragma once

#include "runtime/config/quality_host.h"

// psx_quality_probe_host reading <proc_dir>/cpuinfo, <proc_dir>/meminfo and the card*
// entries of drm_dir.
void quality_probe_host_from(PsxHostInfo *out, const char *proc_dir, const char *drm_dir);
