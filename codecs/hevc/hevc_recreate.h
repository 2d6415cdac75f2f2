// A decoder handle made anew on its own memory and workers, for callers that keep decoders from one stream to
// the next (the fuzz targets): creating one takes megabytes of buffers and four worker threads.
#pragma once

#include "codecs/hevc/ih265d.h"

// Gives the handle the state that IH265D_Create gives a new one made with p, on the same memory and workers,
// with the same checks and messages. A record IH265D_Create refuses gets the same result, and one that asks
// for another size, reference count, threading or allocator than the handle was made with, or a handle whose
// workers are busy, IH265D_ERR_ARG: the handle is left as it was. When its memory or workers cannot be taken
// on (IH265D_ERR_MALLOC, IH265D_ERR_THREADPOOL) the handle is deleted.
int32_t HevcRecreate(IH265D_HANDLE h, IH265D_InitParam* p);
