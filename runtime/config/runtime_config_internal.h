// runtime_config_internal: the [video], [audio] and [controller] readers of parse_runtime_block,
// which live in runtime_video.cpp. Each reads one table (keys in their fixed order) into rc and
// throws the final message on the first bad key.
#pragma once

#include <filesystem>

#include <toml.hpp>

#include "runtime/config/game_config.h"

namespace VelmorathV4 {

void runtime_read_video(const toml::value &video, const std::filesystem::path &project_root, RuntimeConfig &rc);
void runtime_read_audio(const toml::value &audio, RuntimeConfig &rc);
void runtime_read_controller(const toml::value &controller, RuntimeConfig &rc);

} // namespace VelmorathV4
