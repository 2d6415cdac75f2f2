// A decoder handle made anew on its own memory and workers, for callers that keep decoders from one stream to
// the next (the fuzz targets): creating one takes megabytes of buffers and four worker threads.
#pragma once

#include "codecs/hevc/ih265d.h"

// Gives the handle the state that IH265D_Create gives a new one made with p, on the same memory and workers,
// with the same checks and messages. IH265D_ERR_ARG when p asks for another size, reference count or
// threading than the handle was made with, or when its workers are busy: the handle is left as it was. Any
// other failure deletes the handle.
int32_t HevcRecreate(IH265D_HANDLE h, IH265D_InitParam* p);
