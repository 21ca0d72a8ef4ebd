// memcard: placeholder with no card images.
#include "input/memcard.h"

void memcard_flush_all() {}
