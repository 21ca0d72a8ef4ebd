/* The floor scene of the native-wide projective draw test, shared by the guest program that draws it
 * and the Python reference that computes its picture (which reads these lines: one value each). */
#ifndef WIDE_FLOOR_SCENE_H
#define WIDE_FLOOR_SCENE_H

#define SCENE_H 160        /* GTE projection distance */
#define SCENE_OFFSET_X 160 /* drawing offset (the GTE's screen offset is 0) */
#define SCENE_OFFSET_Y 120
#define FLOOR_Y 100        /* the floor's height below the camera */
#define FLOOR_HALF 600     /* it spans x -600 to 600 ... */
#define FLOOR_FAR 600      /* ... and z 600 (texture v 0) to 60 (v 63) */
#define FLOOR_NEAR 60
#define TEX_X 640          /* a 64 x 64 15-bit texture at VRAM (640, 0) */
#define TEX_SIZE 64
#define TEX_BLOCK 8        /* of 8 x 8 blocks, red where (u / 8 + v / 8) is even, else green */
#define MARK_X0 120        /* a blue flat quad drawn by the ordinary path in every run */
#define MARK_Y0 40
#define MARK_X1 200
#define MARK_Y1 80

#endif
