// mdec_port: the MDEC as the guest machine core reaches it.
#include "movie/mdec.h"

#include "runtime/core/machine.h"

namespace {

const PsxMdecPort kPort = {
    mdec_read,
    mdec_write,
    mdec_write_masked,
    mdec_dma_write_ready,
    mdec_dma_read_ready,
    mdec_dma_write_word,
    mdec_dma_write_words,
    mdec_dma_read_word,
    mdec_debug_dma_in_start,
    mdec_debug_dma_in_end,
    mdec_debug_dma_out_start,
    mdec_debug_dma_out_end,
};

} // namespace

const PsxMdecPort *mdec_machine_port() { return &kPort; }
