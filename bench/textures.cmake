# Texture replacement: opening packs of 10,000 entries (both formats), the upload hashes and tracking
# per KiB, and image decoding per format beside stb_image and libwebp called directly in the same run.
# The images are made at build time by ImageMagick and cwebp from one 512 x 512 picture.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VM_BENCH_WEBP REQUIRED IMPORTED_TARGET libwebp)
find_program(VM_BENCH_CONVERT convert REQUIRED)
find_program(VM_BENCH_CWEBP cwebp REQUIRED)
set(vm_bench_tex ${CMAKE_CURRENT_BINARY_DIR}/texture_images)
add_custom_command(
  OUTPUT ${vm_bench_tex}/pic.png ${vm_bench_tex}/pic.jpg ${vm_bench_tex}/pic_lossless.webp ${vm_bench_tex}/pic_lossy.webp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${vm_bench_tex}
  COMMAND ${VM_BENCH_CONVERT} -seed 45 -size 512x512 plasma:fractal -blur 0x1 png32:${vm_bench_tex}/pic.png
  COMMAND ${VM_BENCH_CONVERT} ${vm_bench_tex}/pic.png -quality 90 ${vm_bench_tex}/pic.jpg
  COMMAND ${VM_BENCH_CWEBP} -quiet -lossless ${vm_bench_tex}/pic.png -o ${vm_bench_tex}/pic_lossless.webp
  COMMAND ${VM_BENCH_CWEBP} -quiet -q 80 ${vm_bench_tex}/pic.png -o ${vm_bench_tex}/pic_lossy.webp
  COMMENT "Making the texture benchmark images"
  VERBATIM)
add_custom_target(texture_bench_images DEPENDS ${vm_bench_tex}/pic.png)
vm_add_bench(textures_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/textures_bench.cpp
             LIBS vm_textures PkgConfig::VM_BENCH_WEBP)
add_dependencies(textures_bench texture_bench_images)
target_compile_definitions(textures_bench PRIVATE VM_TEXTURE_BENCH_IMAGES="${vm_bench_tex}")
