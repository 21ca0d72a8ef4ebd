// sample_plugins: the sample game's own mod plugins, compiled in beside its image as a title ships
// the plugins its mods may name. "sample.widescreen" shows the sample at 16:9, its world widened and
// its 2D layer (the HUD) kept at 4:3 proportions, and switches on the game description's
// draw-distance clamp. "sample.in-between-frames" makes in-between frames by render passes on a
// display faster than the game: at each frame's end it re-runs the sample's drawing code part of the
// way to the next frame, once for each present that falls before it.
#pragma once

// Registers them before start-up; 1 when every registration took effect.
int sample_plugins_register();
