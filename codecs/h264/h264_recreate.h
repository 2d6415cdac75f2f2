// A decoder context made anew on its own memory and workers, for callers that keep decoders from one stream
// to the next (the fuzz targets): creating one takes megabytes of buffers and four worker threads.
#pragma once

#include "codecs/h264/h264dec.h"

// Gives ctx the state that H264Dec_Create gives a new context made from param, on the same memory and
// workers: every buffer cleared, the workers waited for and kept. False, with ctx left as it was, when param
// asks for other sizes, references or flags than ctx was made with (or is one H264Dec_Create refuses).
bool H264DecRecreate(H264DecContext* ctx, const H264DecParam* param);
