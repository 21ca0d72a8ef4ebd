// controller_map: the global map starts as the defaults (constant-initialised, no code at load).
#include "input/controller_map.h"

constinit PsxControllerMap controller_map = controller_map_defaults();
std::unordered_map<std::string, PsxControllerMap> controller_maps_by_guid;
