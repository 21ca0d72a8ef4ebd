// The present-image ring: thumbnail widths, box-averaged 120-row thumbnails in RGB565, freezing and
// the switch that enables it. Expected pixels are worked out by hand from the averaging and packing rules.
#include <cstdlib>

#include <gtest/gtest.h>

#include "debug/rings.h"

namespace {

TEST(PresentImageRing, ThumbnailWidths)
{
    EXPECT_EQ(present_image_ring_thumb_w(640, 480), 160);
    EXPECT_EQ(present_image_ring_thumb_w(4, 480), 1);
    EXPECT_EQ(present_image_ring_thumb_w(10000, 100), 720);
    EXPECT_EQ(present_image_ring_thumb_w(0, 480), 0);
    EXPECT_EQ(present_image_ring_thumb_w(320, -1), 0);
}

TEST(PresentImageRing, ThumbnailsAreBoxAveragedAndStretchSmallPictures)
{
    setenv("PSX_PRESENT_IMAGE_RING", "1", 1);
    ASSERT_EQ(present_image_ring_accepting(), 1);
    const uint32_t one = 0xFF123456;
    present_image_ring_push_argb(7, &one, 1, 1, 1);
    uint8_t *rgb = nullptr;
    int32_t w = 0, h = 0;
    ASSERT_EQ(present_image_ring_get_rgb(7, &rgb, &w, &h), 1);
    ASSERT_EQ(w, 120) << "(1 * 120 + 0) / 1";
    ASSERT_EQ(h, 120);
    for (int i = 0; i < 120 * 120; ++i) {
        // 0x12, 0x34, 0x56 kept to 5, 6, 5 bits, in every pixel.
        ASSERT_EQ(rgb[i * 3 + 0], 0x10) << i;
        ASSERT_EQ(rgb[i * 3 + 1], 0x34) << i;
        ASSERT_EQ(rgb[i * 3 + 2], 0x50) << i;
    }
    delete[] rgb;

    // 4 x 240 picture, columns alternating black and white: thumbnail width 2, each pixel the
    // average of a 2 x 2 box (two black, two white) = 127.
    uint32_t pic[4 * 240];
    for (int i = 0; i < 4 * 240; ++i)
        pic[i] = (i % 2) ? 0xFFFFFFFF : 0xFF000000;
    present_image_ring_push_argb(8, pic, 4, 240, 4);
    ASSERT_EQ(present_image_ring_get_rgb(8, &rgb, &w, &h), 1);
    ASSERT_EQ(w, 2);
    EXPECT_EQ(rgb[0], 127 & 0xF8);
    EXPECT_EQ(rgb[1], 127 & 0xFC);
    delete[] rgb;

    uint32_t lo = 0, hi = 0;
    int32_t count = 0;
    EXPECT_EQ(present_image_ring_span(&lo, &hi, &count), 2);
    EXPECT_EQ(lo, 7u);
    EXPECT_EQ(hi, 8u);
    EXPECT_EQ(present_image_ring_get_rgb(9, &rgb, &w, &h), 0);
    EXPECT_EQ(present_image_ring_get_rgb(8, nullptr, &w, &h), 0);

    present_image_ring_set_frozen(1);
    EXPECT_EQ(present_image_ring_frozen(), 1);
    EXPECT_EQ(present_image_ring_accepting(), 0);
    present_image_ring_push_argb(10, &one, 1, 1, 1);
    EXPECT_EQ(present_image_ring_span(nullptr, nullptr, nullptr), 2) << "a frozen ring is unchanged";
    present_image_ring_set_frozen(0);
    present_image_ring_push_argb(11, nullptr, 1, 1, 1);
    present_image_ring_push_argb(11, &one, 0, 1, 1);
    EXPECT_EQ(present_image_ring_span(nullptr, nullptr, nullptr), 2) << "bad pictures are dropped";
}

} // namespace
