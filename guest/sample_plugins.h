// sample_plugins: the sample game's own mod plugins, compiled in beside its image as a title ships
// the plugins its mods may name. "sample.widescreen" shows the sample at 16:9, its world widened and
// its 2D layer (the HUD) kept at 4:3 proportions.
#pragma once

// Registers them before start-up; 1 when every registration took effect.
int sample_plugins_register();
