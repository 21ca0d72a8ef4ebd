# The decoder is compared with libjpeg-turbo on the coefficients of a JPEG that FFmpeg's mjpeg
# encoder makes at build time: smooth gradients, a test pattern, and flat colours (DC-only blocks).
find_package(JPEG REQUIRED)
find_program(VM_FFMPEG ffmpeg REQUIRED)
set(mdec_gradients_jpg ${CMAKE_CURRENT_BINARY_DIR}/mdec_gradients.jpg)
set(mdec_pattern_jpg ${CMAKE_CURRENT_BINARY_DIR}/mdec_pattern.jpg)
set(mdec_flat_jpg ${CMAKE_CURRENT_BINARY_DIR}/mdec_flat.jpg)
add_custom_command(
  OUTPUT ${mdec_gradients_jpg}
  COMMAND ${VM_FFMPEG} -nostdin -v error -y -f lavfi
          -i gradients=size=320x240:rate=1:n=4:c0=0x2050A0:c1=0xE0C060:c2=0x40A040:c3=0xC03050:x0=0:y0=0:x1=319:y1=239:seed=7
          -frames:v 1 -pix_fmt yuvj420p -q:v 3 -c:v mjpeg ${mdec_gradients_jpg}
  COMMENT "MDEC test picture: FFmpeg mjpeg gradients"
  VERBATIM)
add_custom_command(
  OUTPUT ${mdec_pattern_jpg}
  COMMAND ${VM_FFMPEG} -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=1 -frames:v 1
          -pix_fmt yuvj420p -q:v 10 -c:v mjpeg ${mdec_pattern_jpg}
  COMMENT "MDEC test picture: FFmpeg mjpeg test pattern"
  VERBATIM)
add_custom_command(
  OUTPUT ${mdec_flat_jpg}
  COMMAND ${VM_FFMPEG} -nostdin -v error -y -f lavfi -i color=c=0x3C8CB4:size=64x32:rate=1 -f lavfi
          -i color=c=0xD2B45A:size=64x32:rate=1 -f lavfi -i color=c=0x808080:size=64x32:rate=1
          -filter_complex vstack=inputs=3 -frames:v 1 -pix_fmt yuvj420p -q:v 2 -c:v mjpeg ${mdec_flat_jpg}
  COMMENT "MDEC test picture: FFmpeg mjpeg flat colours"
  VERBATIM)
add_custom_target(mdec_jpeg_fixtures DEPENDS ${mdec_gradients_jpg} ${mdec_pattern_jpg} ${mdec_flat_jpg})
add_dependencies(mdec_jpeg_test mdec_jpeg_fixtures)
target_link_libraries(mdec_jpeg_test PRIVATE JPEG::JPEG)
target_compile_definitions(mdec_jpeg_test PRIVATE MDEC_GRADIENTS_JPG="${mdec_gradients_jpg}"
                                                  MDEC_PATTERN_JPG="${mdec_pattern_jpg}"
                                                  MDEC_FLAT_JPG="${mdec_flat_jpg}")
