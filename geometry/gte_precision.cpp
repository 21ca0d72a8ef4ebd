// gte_precision: the GTE's precision services (geometry correction cache, frame-generation vertex
// sources, precise words after SWC2). Placeholder: correction and sources are off, nothing is
// recorded and every lookup misses. Main thread only.
#include "geometry/gte.h"
#include "geometry/gte_internal.h"

void gte_precision_store_word(uint32_t, uint32_t) {}

int gte_geometry_correction_enabled() { return 0; }

void gte_geometry_correction_set(int) {}

int gte_fg_source_enabled() { return 0; }

void gte_fg_source_set(int) {}

int gte_fg_source_lookup(uint32_t, GteFgSource *) { return 0; }

int gte_precision_load_word(uint32_t, uint32_t, int32_t *, uint32_t *, uint16_t *) { return 0; }

void gte_precision_timeline_invalidate() {}

namespace Velmorath::GTE {

void gte_geometry_correction_record(uint32_t, int64_t, int64_t) {}

void fgsrc_note(const GTEState *, uint32_t, uint32_t, const int16_t *) {}

} // namespace Velmorath::GTE
