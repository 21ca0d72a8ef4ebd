# Decoder and one-line disassembler, per word (diagnostic hot paths: instruction log, probes).
vm_add_bench(mips_decoder_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mips_decoder_bench.cpp LIBS vm_core)
