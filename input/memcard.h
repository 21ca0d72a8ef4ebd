// memcard: the memory-card files behind SIO0's card slots. A placeholder until the cards exist: no
// slot holds an image, so there is never anything to write back. Main thread only.
#pragma once

// Writes every dirty card image back to its file.
void memcard_flush_all();
