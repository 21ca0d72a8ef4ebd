// mod_memory: the two mod arenas mapped into guest space and the render-pass store path.
// Only the packet key and the least form of the render-pass store exist yet. Main thread only.
#pragma once

#include <cstdint>

extern uint64_t g_render_pass_dropped_writes[6]; // stores a render pass could not perform, by refusal class

// Word key of a GPU packet's guest address: the arena address when it lies in the used GPU-DMA
// arena, else the word-aligned RAM offset.
uint32_t psx_gpu_packet_key(uint32_t addr);
// The whole of a guest store while a render pass is active. Least form: the store is dropped and
// counted as class 5, so a pass can never change live guest memory.
void render_pass_store(uint32_t addr, uint32_t value, uint32_t size);
