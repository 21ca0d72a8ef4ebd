# The ADPCM test decodes the same blocks with FFmpeg's PSX ADPCM decoder (libavformat's VAG reader).
find_package(PkgConfig REQUIRED)
pkg_check_modules(VM_SPU_TEST_AV REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
target_link_libraries(spu_adpcm_test PRIVATE PkgConfig::VM_SPU_TEST_AV)
